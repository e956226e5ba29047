# Configuration sections that all apply to the file: 50 <Location>, 20
# <Directory> and one <If>. Compare with 1k-keepalive of the same run
# (target: at least 0.9 of its rate).
name = "sections-71"
title = "1 KiB, keep-alive, 71 sections that apply"
path = "/1k.bin"
velkord = "\n".join(
    [f"<Location {'/' if i % 2 else '/1k.bin'}>\n  AcceptPathInfo Off\n</Location>"
     for i in range(50)]
    + ["<Directory />\n  AcceptPathInfo Off\n</Directory>" for _ in range(20)]
    + ["<If \"%{REQUEST_METHOD} == 'GET'\">\n  AcceptPathInfo Off\n</If>"])
