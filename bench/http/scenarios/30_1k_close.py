# A new connection per request: accept, the first read and the close.
name = "1k-close"
title = "1 KiB, Connection: close"
path = "/1k.bin"
headers = ["Connection: close"]
