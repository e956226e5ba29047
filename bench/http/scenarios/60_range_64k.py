# One 64 KiB range out of the large file: sent from the file, not copied.
name = "range-64k"
title = "64 KiB range of 10 MiB, keep-alive"
path = "/10m.bin"
headers = ["Range: bytes=1048576-1114111"]
status = 206
