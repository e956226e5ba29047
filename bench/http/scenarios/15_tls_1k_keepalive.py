# The per-request cost of TLS: records out and in on kept-alive connections.
name = "tls-1k-keepalive"
title = "TLS 1.3, 1 KiB, keep-alive"
path = "/1k.bin"
tls = "resume"
