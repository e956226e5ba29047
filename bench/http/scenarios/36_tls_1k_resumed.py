# A resumed TLS handshake per request: the client brings back the ticket
# of its previous connection.
name = "tls-1k-resumed"
title = "TLS 1.3, resumed, 1 KiB, Connection: close"
path = "/1k.bin"
headers = ["Connection: close"]
tls = "resume"
