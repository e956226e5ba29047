# A file large enough that sending it costs more than the request.
name = "100k-keepalive"
title = "100 KiB, keep-alive"
path = "/100k.bin"
