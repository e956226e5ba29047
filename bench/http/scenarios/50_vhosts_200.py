# Choosing among many name-based hosts: 200 on one address, the last one
# in the file asked for. Compare with 1k-keepalive of the same run.
name = "vhosts-200"
title = "1 KiB, keep-alive, 200 virtual hosts"
path = "/1k.bin"
headers = ["Host: h200.bench.test"]
velkord = "\n".join(f"<VirtualHost *>\n  ServerName h{i}.bench.test\n</VirtualHost>"
                    for i in range(1, 201))
