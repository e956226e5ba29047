"""The manual pages under docs/man: one per program, formatted without a
single warning, with the sections a reader looks for, and naming every
option the program's own usage text lists."""
import re
import shutil
import subprocess

import pytest

from conftest import REPO, binary, run

MAN = REPO / "docs" / "man"
PAGES = {
    "velkord": 8, "vkmeter": 1, "vkcred": 1, "vkvault": 1, "vkrealm": 1, "vkroll": 8,
    "vksweep": 8, "vkrunas": 8, "vkmapc": 1, "vknames": 1, "vkspawn": 8, "vkgroup": 8,
}
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "EXAMPLES",
            "SEE ALSO"]

if not shutil.which("groff"):
    pytest.skip("groff is not installed (scripts/install-deps.sh installs groff-base)",
                allow_module_level=True)


def page(name):
    return MAN / f"{name}.{PAGES[name]}"


def rendered(name):
    """The page as plain text (ASCII, so that \\- is a plain hyphen)."""
    p = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", str(page(name))],
                       capture_output=True, check=True, env={"MANWIDTH": "200", "PATH": "/usr/bin:/bin"})
    return p.stdout.decode()


def usage_options(text):
    """Options a usage text lists: words such as -n or --help that stand
    alone, and the letter of each option line (" -p PATH ...")."""
    found = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*|-[A-Za-z?])(?![\w?-])", text))
    if "[--]" in text:
        found.add("--")
    found |= set(re.findall(r"(?m)^\s*(-[A-Za-z?])", text))
    return found


def test_every_program_has_exactly_one_page():
    assert sorted(p.name for p in MAN.iterdir()) == sorted(f"{n}.{s}" for n, s in PAGES.items())


@pytest.mark.parametrize("name", PAGES)
def test_page_formats_without_warnings(name):
    p = run(["groff", "-ww", "-man", "-z", str(page(name))])
    assert (p.returncode, p.stderr.decode()) == (0, "")
    if shutil.which("man"):
        p = run(["man", "--warnings", "-E", "UTF-8", "-l", str(page(name))],
                env={"MANWIDTH": "80", "PATH": "/usr/bin:/bin", "MAN_KEEP_FORMATTING": "0"})
        assert (p.returncode, p.stderr.decode()) == (0, "")


@pytest.mark.parametrize("name", PAGES)
def test_page_has_its_sections_and_title(name):
    source = page(name).read_text()
    headings = re.findall(r'(?m)^\.SH "?([A-Z ]+?)"?\s*$', source)
    assert headings == SECTIONS
    assert re.search(rf"(?m)^\.TH {name.upper()} {PAGES[name]} ", source)
    assert re.search(rf"(?m)^{name} \\- \S", source), "NAME line"


@pytest.mark.parametrize("name", PAGES)
def test_page_names_every_option_of_the_usage(sanitizer_env, name):
    help_text = run([binary(name), "--help"], env=sanitizer_env).stdout.decode()
    options = usage_options(help_text) | {"--help", "--version"}
    assert len(options) > 2, help_text
    text = rendered(name)
    missing = [o for o in sorted(options)
               if not re.search(rf"(?<![\w-]){re.escape(o)}(?![\w-])", text)]
    assert not missing, f"{name}({PAGES[name]}) lacks {missing}"
