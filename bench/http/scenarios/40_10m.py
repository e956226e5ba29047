# Large files: sendfile, and enough workers that no answer waits 2 s.
name = "10m"
title = "10 MiB"
path = "/10m.bin"
