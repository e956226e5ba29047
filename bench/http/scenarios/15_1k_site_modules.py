# The 1 KiB case with what a site runs: velkord's configurations load the
# content-type, index, access-log and status modules and write the
# combined access log; here nginx writes its combined log too, buffered
# to a file, so that both do the same work per request. Compare with
# 1k-keepalive of the same run (where nginx logs nothing).
name = "1k-site"
title = "1 KiB, keep-alive, combined access log"
path = "/1k.bin"
nginx = "access_log logs/access.log combined buffer=64k flush=1s;"
