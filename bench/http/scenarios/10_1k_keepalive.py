# A small file on kept-alive connections: the per-request path.
name = "1k-keepalive"
title = "1 KiB, keep-alive"
path = "/1k.bin"
