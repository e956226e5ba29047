# A full TLS handshake per request: no session cache, no tickets, on
# either server.
name = "tls-1k-full"
title = "TLS 1.3, full handshake, 1 KiB, Connection: close"
path = "/1k.bin"
headers = ["Connection: close"]
tls = "full"
