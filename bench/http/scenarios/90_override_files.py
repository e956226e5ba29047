# Override files allowed from / down, with one two levels deep: every level
# is looked at and the file is read for each request. Compare with
# 1k-keepalive of the same run; the peers serve the same file without one.
name = "override-files"
title = "1 KiB two levels deep, keep-alive, AllowOverride All"
path = "/d1/d2/1k.bin"
velkord = "<Directory />\n  AllowOverride All\n</Directory>"


def setup(docroot):
    deep = docroot / "d1" / "d2"
    deep.mkdir(parents=True, exist_ok=True)
    for d in (docroot / "d1", deep):
        d.chmod(0o755)
    (deep / "1k.bin").write_bytes((docroot / "1k.bin").read_bytes())
    (deep / ".htaccess").write_text("AcceptPathInfo Off\n")
    for f in (deep / "1k.bin", deep / ".htaccess"):
        f.chmod(0o644)
