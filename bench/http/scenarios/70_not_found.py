# A missing file: the walk and the built-in error page.
name = "404"
title = "404 for a missing file, keep-alive"
path = "/missing/file.bin"
status = 404
