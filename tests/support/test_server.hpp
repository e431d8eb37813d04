// Local test servers on 127.0.0.1: a scripted HTTP/1.1 server and a TLS
// server that speaks HTTP/2, with a certificate authority made at test time.
#pragma once
