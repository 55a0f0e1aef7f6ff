#!/usr/bin/env python3
"""A small UPnP Internet Gateway Device for the tests: SSDP on the LAN side
and HTTP for the description and SOAP, answering like the real daemon
does, or badly on purpose. Every SSDP datagram and HTTP request it gets is
appended to the log as one JSON line. Python 3 standard library only.

fake_igd.py LAN_IP HTTP_PORT LOG FIXTURES [--wan IP] [--ssdp normal|flood|junk-first|oversized-first]
            [--desc igd2|many|huge|garbage|stall|SLOW] [--soap ok|refuse|garbage|stall|SLOW]

SLOW answers keep the connection until the relay gives up on it and log
how long that took ({"held": MODE, "secs": ...}):
  trickle        the right headers, then the body at 20 bytes a second
  headers-stall  the right headers, then nothing
  never-close    the whole answer without a length, and the connection kept open
  endless        a chunked body of junk without end
  valid-endless  a chunked body: the right answer, then junk without end
  huge           (SOAP) a 2 MiB body whose answer comes after the first MiB
Each is bounded: HOLD seconds at most.
"""
import argparse, http.server, json, os, select, socket, socketserver, threading, time

GROUP = "239.255.255.250"
FLOOD = 3000        # junk datagrams sent in a flood (bounded)
STALL = 8.0         # seconds a stalled answer waits, more than the relay's limits
HOLD = 12.0         # seconds a slow answer goes on at most
SLOW = ("trickle", "headers-stall", "never-close", "endless", "valid-endless", "huge")
lock = threading.Lock()


def log(a, entry):
    with lock, open(a.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


def ssdp_socket(a):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + socket.inet_aton(a.lan_ip))
    return s


def ssdp(a, s):
    location = "http://%s:%d/rootDesc.xml" % (a.lan_ip, a.http_port)
    reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:"
             "InternetGatewayDevice:1\r\nUSN: uuid:0000::IGD\r\nEXT:\r\nSERVER: test/1 UPnP/1.1 igd/1\r\n"
             "LOCATION: %s\r\n\r\n" % location).encode()
    junk = b"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nSERVER: noise\r\n\r\n"
    while True:
        data, peer = s.recvfrom(4096)
        log(a, {"ssdp": data.decode("latin-1"), "from": peer[0]})
        if a.ssdp == "flood":
            for _ in range(FLOOD):
                s.sendto(junk, peer)
        elif a.ssdp == "junk-first":
            for _ in range(50):
                s.sendto(junk, peer)
            s.sendto(reply, peer)
        elif a.ssdp == "oversized-first":
            # Longer than any SSDP reply the relay reads: a receive into less
            # room fails on Windows instead of cutting it short.
            s.sendto(junk + b"X" * 9000, peer)
            s.sendto(reply, peer)
        else:
            s.sendto(reply, peer)


def description(a):
    with open(os.path.join(a.fixtures, "upnp", "rootDesc-igd2.xml"), "rb") as f:
        real = f.read()
    if a.desc == "many":
        other = b"".join(b"<service><serviceType>urn:schemas-upnp-org:service:Other:%d</serviceType>"
                         b"<controlURL>/ctl/other</controlURL></service>" % i for i in range(5000))
        return (b"<?xml version=\"1.0\"?>\r\n<root><device><serviceList>" + other +
                b"<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                b"<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></root>")
    if a.desc == "huge":  # the only service lies beyond the 1 MiB the relay reads
        return b"<!--" + b"x" * (2 << 20) + b"-->" + real
    return real


def envelope(a, inner):
    return ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body></s:Envelope>\r\n'
            % inner).encode()


FAULT = ('<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.'
         'xmlsoap.org/soap/encoding/"><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError'
         '</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>501</errorCode>'
         '<errorDescription>ActionFailed</errorDescription></UPnPError></detail></s:Fault></s:Body>'
         '</s:Envelope>').encode()


def make_handler(a):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def raw(self, data):
            self.wfile.write(data)
            self.close_connection = True

        def send(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", 'text/xml; charset="utf-8"')
            self.send_header("Connection", "close")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def peer_closed(self, wait):
            """True when the relay has closed its side within wait seconds."""
            try:
                r, _, _ = select.select([self.connection], [], [], wait)
                return bool(r) and self.connection.recv(4096, socket.MSG_DONTWAIT) == b""
            except BlockingIOError:
                return False
            except OSError:
                return True

        def slow(self, mode, status, body, what):
            """Answers status and body in the manner of mode, until the relay
            closes the connection or HOLD passes; logs how long it took."""
            t0, sent = time.monotonic(), 0
            junk = b"<!-- " + b"j" * 16000 + b" -->"

            def chunk(data):
                return b"%x\r\n%s\r\n" % (len(data), data)
            head = "HTTP/1.1 %d OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n" % status
            if mode in ("endless", "valid-endless"):
                head += "Transfer-Encoding: chunked\r\n"
            elif mode == "huge":
                body = b"<!--" + b"x" * (1 << 20) + b"-->" + body
                body += b" " * ((2 << 20) - len(body))
                head += "Content-Length: %d\r\n" % len(body)
            elif mode != "never-close":
                head += "Content-Length: %d\r\n" % len(body)
            try:
                self.wfile.write(head.encode() + b"\r\n")
                if mode == "never-close":
                    self.wfile.write(body)
                elif mode == "valid-endless":
                    self.wfile.write(chunk(body))
                elif mode == "huge":
                    self.wfile.write(body)
                    sent = len(body)
                while time.monotonic() - t0 < HOLD:
                    if mode == "trickle" and sent < len(body):
                        self.wfile.write(body[sent:sent + 1])
                        sent += 1
                        wait = 0.05
                    elif mode in ("endless", "valid-endless"):
                        self.wfile.write(chunk(junk))
                        sent += len(junk)
                        wait = 0
                    else:
                        wait = 0.05
                    if self.peer_closed(wait):
                        break
            except OSError:
                pass
            self.close_connection = True
            log(a, {"held": mode, "what": what, "secs": round(time.monotonic() - t0, 2), "bytes": sent})

        def do_GET(self):
            log(a, {"http": "GET", "path": self.path})
            if a.desc in SLOW:
                return self.slow(a.desc, 200, description(a), "description")
            if a.desc == "garbage":
                return self.raw(os.urandom(3000))
            if a.desc == "stall":
                time.sleep(STALL)
                return self.raw(b"")
            self.send(200, description(a))

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(min(n, 1 << 20)).decode("latin-1")
            action = self.headers.get("SOAPAction", "").strip('"').rpartition("#")[2]
            log(a, {"http": "POST", "path": self.path, "action": action, "header_names": list(self.headers.keys()),
                    "soapaction": self.headers.get("SOAPAction"), "content_type": self.headers.get("Content-Type"),
                    "body": body})
            svc = self.headers.get("SOAPAction", "").strip('"').rpartition("#")[0]
            if a.soap == "garbage":
                return self.raw(b"\x00\xffNOT HTTP\r\n" + os.urandom(500))
            if a.soap == "stall":
                time.sleep(STALL)
                return self.raw(b"")
            if a.soap in SLOW:
                inner = {"AddPortMapping": '<u:AddPortMappingResponse xmlns:u="%s"/>' % svc,
                         "GetExternalIPAddress": '<u:GetExternalIPAddressResponse xmlns:u="%s"><NewExternalIPAddress>%s'
                                                 '</NewExternalIPAddress></u:GetExternalIPAddressResponse>' % (svc, a.wan),
                         "DeletePortMapping": '<u:DeletePortMappingResponse xmlns:u="%s"/>' % svc}.get(action, "")
                return self.slow(a.soap, 200, envelope(a, inner), action)
            if action == "AddPortMapping":
                if a.soap == "refuse":
                    return self.send(500, FAULT)
                return self.send(200, envelope(a, '<u:AddPortMappingResponse xmlns:u="%s"/>' % svc))
            if action == "GetExternalIPAddress":
                return self.send(200, envelope(a, '<u:GetExternalIPAddressResponse xmlns:u="%s"><NewExternalIPAddress>'
                                               '%s</NewExternalIPAddress></u:GetExternalIPAddressResponse>' % (svc, a.wan)))
            if action == "DeletePortMapping":
                return self.send(200, envelope(a, '<u:DeletePortMappingResponse xmlns:u="%s"></u:DeletePortMappingResponse>'
                                               % svc))
            self.send(500, FAULT)
    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lan_ip")
    ap.add_argument("http_port", type=int)
    ap.add_argument("log")
    ap.add_argument("fixtures")
    ap.add_argument("--wan", default="100.128.0.2")
    ap.add_argument("--ssdp", default="normal")
    ap.add_argument("--desc", default="igd2")
    ap.add_argument("--soap", default="ok")
    a = ap.parse_args()

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def server_bind(self):  # without the reverse lookup of the address that HTTPServer makes
            socketserver.TCPServer.server_bind(self)
            self.server_name, self.server_port = "igd", self.server_address[1]

    # The SSDP socket is bound and in the group before the HTTP port
    # listens: the test bed takes a connectable HTTP port as the router being
    # up, and a search that comes right after that must be answered.
    search = ssdp_socket(a)
    srv = Server((a.lan_ip, a.http_port), make_handler(a))
    threading.Thread(target=ssdp, args=(a, search), daemon=True).start()
    print("ready", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
