#!/usr/bin/env python3
"""Reachability of the real relay binary in a home network of namespaces:
the real router daemon, a fake router that answers badly on purpose, STUN
responders, carrier NAT, server mode.

reach_test.py RELAY_BINARY CASE     (reach_test.py --list names the cases)
Exit status 0 when the case passes, 77 when it cannot run here (not root).
"""
import os, re, signal, socket, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bed as B

PORT = 47620
LAN = B.LAN_IP
MAPPED = "Your router opened port %d for the relay. Friends anywhere can connect" % PORT
REFUSED = ("Your router didn't let the relay open port %d by itself, so friends outside your home can't connect yet. "
           "To let them in, open your router's settings page and add a port forwarding rule there: TCP port %d to "
           "this computer (%s)" % (PORT, PORT, LAN))
# Ends in " (LAN)" when this computer has an address, else at "this computer".
NO_ROUTER = ("Couldn't ask your router to open port %d by itself (it needs UPnP, which is off or not offered), so "
             "friends outside your home can't connect yet. To let them in, switch UPnP on in your router's settings "
             "page and press Check again, or add a port forwarding rule there: TCP port %d to this computer%%s"
             % (PORT, PORT))
CGNAT = ("Your internet provider shares one address between many homes (carrier NAT), so phones outside can't "
         "reach this computer. Phones on your own Wi-Fi still can. Ask your provider for a public IPv4 address, or "
         "run the relay on a small cloud server instead")
SERVER = ("Server mode. Phones connect to port %d: make sure the cloud firewall allows TCP %d (relay) and %d "
          "(this panel)" % (PORT, PORT, PORT + 1))
NO_PUBLIC = "Couldn't find this server's public address (outgoing UDP blocked?). "
STATUS_STARTS = ("Your router", "Couldn't ask", "Your internet provider", "Server mode", "Couldn't find")
NO_ROUTER_LAN = NO_ROUTER % (" (%s)" % LAN)
STOPPED = "Relay stopped"
UNMAPPED = "Relay stopped, and the router's forwarding of port %d was removed" % PORT
STAMP = re.compile(r"^\d\d:\d\d:\d\d  ")


def status_line(relay, timeout):
    line = relay.wait_line(lambda l: STAMP.match(l) and l[10:].startswith(STATUS_STARTS), timeout)
    return line[10:] if line else None


def check(cond, what, bed=None):
    if not cond:
        raise AssertionError(what + ("\n" + bed.logs() if bed else ""))


def expect_status(bed, relay, want, timeout=40):
    got = status_line(relay, timeout)
    check(got == want, "status:\n got  %r\n want %r" % (got, want), bed)


def stop_relay(bed, relay, unmapped=False):
    """SIGTERM; the relay's last log line says it stopped, and that the
    router's forwarding was removed when there was one to remove."""
    rc = relay.stop(signal.SIGTERM, grace=10)
    # Under wine the stand-in's 137 is wine ending the process with SIGKILL
    # after the clean-up (tests/wine/relay); the relay never does that.
    if os.environ.get("VANTOREL_UNDER_WINE") and rc == 137:
        rc = 0
    check(rc == 0, "relay exit status after SIGTERM: %r" % rc, bed)
    want = UNMAPPED if unmapped else STOPPED
    last = None
    for _ in range(50):  # the reader may still be on the last lines
        logged = [l[10:] for l in relay.output().split("\n") if STAMP.match(l)]
        last = logged[-1] if logged else None
        if last == want:
            break
        time.sleep(0.1)
    check(last == want, "last log line after SIGTERM:\n got  %r\n want %r" % (last, want), bed)


def healthy(bed, relay):
    """Still serving after the check, and no socket of the check left open."""
    check(relay.p.poll() is None, "relay ended", bed)
    r = B.sh(sys.executable, "-c", "import socket; socket.create_connection(('127.0.0.1', %d), 2).close()" % PORT,
             ns=bed.lan, check=False)
    check(r.returncode == 0, "relay port does not accept: " + r.stderr, bed)
    left = [s for s in bed.sockets_of(relay.pid) if s[1] != "LISTEN"]
    check(not left, "sockets left open after the check: %r" % left, bed)


def panel_status(bed):
    """The desktop panel's /api/status, asked from inside the LAN namespace."""
    import json
    r = B.sh(sys.executable, "-c", "import urllib.request; print(urllib.request.urlopen("
             "'http://127.0.0.1:%d/api/status', timeout=5).read().decode())" % (PORT + 1), ns=bed.lan, check=False)
    check(r.returncode == 0, "panel status: " + r.stderr, bed)
    return json.loads(r.stdout)


def lists(bed):
    """A LIST on the relay port answers END within 3 seconds."""
    r = B.sh(sys.executable, "-c", "import socket\ns = socket.create_connection(('127.0.0.1', %d), 3)\n"
             "s.settimeout(3)\ns.sendall(b'VNTREL1 LIST\\n')\nd = b''\n"
             "while not d.endswith(b'END\\n'):\n  c = s.recv(4096)\n  if not c: break\n  d += c\n"
             "print(d.decode(), end='')" % PORT, ns=bed.lan, check=False)
    return r.returncode == 0 and r.stdout.endswith("END\n")


def soap_calls(bed, action):
    return [r for r in bed.igd_requests() if r.get("action") == action]


# ---- cases ----

def real_router_maps(relay_bin):
    """miniupnpd maps the port; SIGTERM deletes the mapping on the router."""
    bed = B.Bed(router="miniupnpd", carrier="100.128.0.99")
    try:
        relay = bed.relay(relay_bin)
        expect_status(bed, relay, MAPPED)
        rules = bed.nft_mappings()
        check("dport %d" % PORT in rules and "%s:%d" % (LAN, PORT) in rules, "no DNAT rule on the router:\n" + rules)
        check("WANIPConnection:2#GetExternalIPAddress" in bed.router.output(), "external address not asked", bed)
        healthy(bed, relay)
        stop_relay(bed, relay, unmapped=True)
        rules = bed.nft_mappings()
        check("dport %d" % PORT not in rules, "mapping still on the router after SIGTERM:\n" + rules, bed)
    finally:
        bed.down()


def real_router_refuses(relay_bin):
    """miniupnpd with a private WAN address refuses the mapping and reports no address."""
    bed = B.Bed(router="miniupnpd", wan="10.0.0.7/24", carrier="100.128.0.99")
    try:
        relay = bed.relay(relay_bin)
        expect_status(bed, relay, REFUSED)
        stop_relay(bed, relay)
    finally:
        bed.down()


def fake_router_refuses(relay_bin):
    """Lease 0, then 7200; the SOAP request as sent; no deletion at exit."""
    bed = B.Bed(router="fake", fake_args=["--soap", "refuse"])
    try:
        relay = bed.relay(relay_bin)
        expect_status(bed, relay, REFUSED)
        searches = [r["ssdp"] for r in bed.igd_requests() if "ssdp" in r]
        targets = [re.search(r"\r\nST: (\S+)\r\n", s).group(1) for s in searches[:3]]
        check(targets == ["urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                          "urn:schemas-upnp-org:service:WANIPConnection:1",
                          "urn:schemas-upnp-org:device:InternetGatewayDevice:2"], "search targets %r" % targets)
        adds = soap_calls(bed, "AddPortMapping")
        leases = [re.search(r"<NewLeaseDuration>(\d+)</NewLeaseDuration>", a["body"]).group(1) for a in adds]
        check(leases == ["0", "7200"], "leases asked: %r" % leases, bed)
        a = adds[0]
        check("SOAPAction" in a["header_names"], "header names on the wire: %r" % a["header_names"])
        check(a["soapaction"] == '"urn:schemas-upnp-org:service:WANIPConnection:2#AddPortMapping"', a["soapaction"])
        check(a["content_type"] == 'text/xml; charset="utf-8"', a["content_type"])
        check("<NewInternalClient>%s</NewInternalClient>" % LAN in a["body"], a["body"])
        check(len(soap_calls(bed, "GetExternalIPAddress")) == 1, "external address not asked", bed)
        stop_relay(bed, relay)
        check(not soap_calls(bed, "DeletePortMapping"), "deleted a mapping that was never made", bed)
    finally:
        bed.down()


def no_router(relay_bin):
    bed = B.Bed(router=None)
    try:
        start = time.monotonic()
        relay = bed.relay(relay_bin)
        expect_status(bed, relay, NO_ROUTER_LAN)
        check(time.monotonic() - start >= 3, "gave up on the search before its 3 seconds")
        healthy(bed, relay)
        stop_relay(bed, relay)
    finally:
        bed.down()


def no_network(relay_bin):
    """Loopback only: no route, no router, no STUN; the message ends at "this computer", without brackets."""
    bed = B.Bed(link=False)
    try:
        relay = bed.relay(relay_bin)
        expect_status(bed, relay, NO_ROUTER % "")
        stop_relay(bed, relay)
    finally:
        bed.down()


def carrier_nat(relay_bin, wan_reported):
    """The router maps the port but reports a private or shared address while STUN sees another."""
    bed = B.Bed(router="fake", fake_args=["--wan", wan_reported])
    try:
        relay = bed.relay(relay_bin)
        expect_status(bed, relay, CGNAT)
        check(len(soap_calls(bed, "AddPortMapping")) == 1, "lease 0 was accepted: one request", bed)
        stop_relay(bed, relay, unmapped=True)
        dels = soap_calls(bed, "DeletePortMapping")
        check(len(dels) == 1 and "<NewExternalPort>%d</NewExternalPort>" % PORT in dels[0]["body"],
              "mapping not deleted at exit: %r" % dels, bed)
    finally:
        bed.down()


def shared_same_as_stun(relay_bin):
    """Router and STUN both see 100.64.1.2: no carrier NAT is claimed."""
    bed = B.Bed(router="fake", wan="100.64.1.2/24", fake_args=["--wan", "100.64.1.2"])
    try:
        relay = bed.relay(relay_bin)
        expect_status(bed, relay, MAPPED)
        stop_relay(bed, relay, unmapped=True)
    finally:
        bed.down()


BAD_ROUTERS = {
    "ssdp_flood": (["--ssdp", "flood"], NO_ROUTER_LAN),
    "ssdp_junk_first": (["--ssdp", "junk-first"], MAPPED),
    "ssdp_oversized_first": (["--ssdp", "oversized-first"], MAPPED),
    "desc_garbage": (["--desc", "garbage"], NO_ROUTER_LAN),
    "desc_huge": (["--desc", "huge"], NO_ROUTER_LAN),
    "desc_stall": (["--desc", "stall"], NO_ROUTER_LAN),
    "desc_many_services": (["--desc", "many"], MAPPED),
    "soap_garbage": (["--soap", "garbage"], REFUSED),
    "soap_stall": (["--soap", "stall"], REFUSED),
}


def bad_router(relay_bin, name):
    args, want = BAD_ROUTERS[name]
    bed = B.Bed(router="fake", fake_args=args)
    try:
        relay = bed.relay(relay_bin)
        expect_status(bed, relay, want, timeout=60)
        healthy(bed, relay)
        stop_relay(bed, relay, unmapped=want == MAPPED)
    finally:
        bed.down()


# Routers whose answers never end, come a few bytes at a time or stall after
# their headers: fake router arguments, the status the check must end with,
# the relay's limit for the exchange in seconds, and whether the relay must
# have given up at that limit (True) or well before it (False, a body cut
# at 1 MiB).
DESC, SOAP = 4.0, 5.0
SLOW_ROUTERS = {
    "desc_trickle": (["--desc", "trickle"], NO_ROUTER_LAN, DESC, True),
    "desc_headers_stall": (["--desc", "headers-stall"], NO_ROUTER_LAN, DESC, True),
    "desc_never_close": (["--desc", "never-close"], MAPPED, DESC, True),  # what came in time is used
    "desc_endless": (["--desc", "endless"], NO_ROUTER_LAN, DESC, False),
    "desc_valid_endless": (["--desc", "valid-endless"], MAPPED, DESC, False),
    "soap_trickle": (["--soap", "trickle"], REFUSED, SOAP, True),
    "soap_headers_stall": (["--soap", "headers-stall"], REFUSED, SOAP, True),
    "soap_never_close": (["--soap", "never-close"], MAPPED, SOAP, True),
    "soap_endless": (["--soap", "endless"], REFUSED, SOAP, False),
    "soap_huge": (["--soap", "huge"], REFUSED, SOAP, False),
}


def slow_router(relay_bin, name):
    args, want, limit, at_limit = SLOW_ROUTERS[name]
    bed = B.Bed(router="fake", fake_args=args)
    try:
        relay = bed.relay(relay_bin)
        # Once it listens (a stand-in under wine may take seconds to start),
        # the check is under way: the relay serves all the same.
        check(relay.wait_line(lambda l: "Relay listening on port" in l, 20), "the relay did not start", bed)
        time.sleep(1.0)
        check(lists(bed), "no LIST answer during the router check", bed)
        expect_status(bed, relay, want, timeout=60)
        held = [r for r in bed.igd_requests() if "held" in r]
        check(held, "the router's slow answer was never given", bed)
        print("%s: %s" % (name, ", ".join("%s %.2f s %d bytes" % (h["what"], h["secs"], h["bytes"]) for h in held)))
        for h in held:
            check(h["secs"] < limit + 1.0, "%s held for %.2f s, limit %.0f s" % (h["what"], h["secs"], limit), bed)
            check(h["secs"] > limit - 1.0 if at_limit else h["secs"] < limit - 1.0,
                  "%s ended after %.2f s" % (h["what"], h["secs"]), bed)
        check(lists(bed), "no LIST answer after the router check", bed)
        healthy(bed, relay)
        stop_relay(bed, relay, unmapped=want == MAPPED)
    finally:
        bed.down()


def stun_answers(relay_bin, modes, want):
    """The router reports a private address, so the message tells whether STUN found one."""
    s0, s1 = B.SERVER_IPS
    servers = ["%s:19302:%s" % (s0, modes[0]), "%s:19302:%s" % (s1, modes[1]), "%s:3478:%s" % (s0, modes[2])]
    bed = B.Bed(router="fake", stun=servers, fake_args=["--wan", "10.0.0.7"])
    try:
        relay = bed.relay(relay_bin)
        expect_status(bed, relay, want)
        healthy(bed, relay)
        stop_relay(bed, relay, unmapped=True)  # the fake router maps the port
    finally:
        bed.down()


# Three STUN answers each, and the address the probe must report (empty:
# none usable). The router reports a private address, so a found address
# shows as carrier NAT with that address as publicIp.
HOSTILE_STUN = {
    "header_then_truncated": (("header19", "header-only-long", "attr-truncated"), "198.51.100.3"),
    "header_fields_ignored": (("family-6", "length-past-end", "valid"), "198.51.100.1"),
    "wrong_ids_used": (("wrong-ids", "silent", "silent"), "198.51.100.2"),
    "many_attributes": (("jumbo", "many-attrs-past", "many-attrs"), "198.51.100.7"),
    "nothing_usable": (("attr-skip-past-end", "attr-length-7", "wrong-source"), ""),
    "all_silent": (("silent", "silent", "silent"), ""),
}
# Each server: 2 s to connect (the name comes from the hosts file at once)
# plus 1.5 s for the answer. With every answer silent the probe takes
# 3 x 1.5 s; the rest of the check (fake router) takes well under a second.
STUN_BOUND = 3 * 1.5 + 3.0


def stun_hostile(relay_bin, name):
    modes, want = HOSTILE_STUN[name]
    s0, s1 = B.SERVER_IPS
    servers = ["%s:19302:%s" % (s0, modes[0]), "%s:19302:%s" % (s1, modes[1]), "%s:3478:%s" % (s0, modes[2])]
    bed = B.Bed(router="fake", stun=servers, fake_args=["--wan", "10.0.0.7"])
    try:
        t0 = time.monotonic()
        relay = bed.relay(relay_bin)
        expect_status(bed, relay, CGNAT if want else MAPPED)
        took = time.monotonic() - t0
        print("%s: status after %.2f s" % (name, took))
        check(took < STUN_BOUND, "the check took %.2f s" % took, bed)
        st = panel_status(bed)
        check(st["publicIp"] == want and st["cgnat"] == bool(want), "status %r, want publicIp %r" % (st, want), bed)
        healthy(bed, relay)
        stop_relay(bed, relay, unmapped=True)
    finally:
        bed.down()


UNKNOWN_PUBLIC = ("This server's public address is not known yet: your cloud provider's console shows it (the "
                  "machine's public or external IP), or run on the server:  curl -4 https://ifconfig.me")
KNOWN_PUBLIC = re.compile(r"This server's public address is (\d+\.\d+\.\d+\.\d+): the app connects to it, and the "
                          r"panel is https://\1:%d$" % (PORT + 1))


def server_mode(relay_bin, stun, want):
    """The status line, then one that gives the public address, or says it is not known and where to find it."""
    bed = B.Bed(router=None, stun=stun)
    try:
        relay = bed.relay(relay_bin, "--server", "--password-file=" + os.path.join(bed.dir, "pw"))
        expect_status(bed, relay, want)
        line = relay.wait_line(lambda l: STAMP.match(l) and l[10:].startswith("This server's public address"), 5)
        got = line[10:] if line else None
        ok = got == UNKNOWN_PUBLIC if want.startswith(NO_PUBLIC) else bool(got and KNOWN_PUBLIC.match(got))
        check(ok, "public address line: %r" % got, bed)
        stop_relay(bed, relay)
    finally:
        bed.down()


CASES = {
    "real_router_maps": real_router_maps,
    "real_router_refuses": real_router_refuses,
    "fake_router_refuses": fake_router_refuses,
    "no_router": no_router,
    "no_network": no_network,
    "carrier_nat_10": lambda r: carrier_nat(r, "10.0.0.7"),
    "carrier_nat_100_64": lambda r: carrier_nat(r, "100.64.0.2"),
    "shared_same_as_stun": shared_same_as_stun,
    "stun_bad_then_good": lambda r: stun_answers(r, ("garbage", "oversized", "valid"), CGNAT),
    "stun_short_silent_valid": lambda r: stun_answers(r, ("short", "silent", "valid"), CGNAT),
    "stun_nothing_usable": lambda r: stun_answers(r, ("garbage", "silent", "oversized"), MAPPED),
    "server_stun": lambda r: server_mode(r, "stund", SERVER),
    "server_no_stun": lambda r: server_mode(r, None, NO_PUBLIC + SERVER),
}
CASES.update({"bad_router_" + n: (lambda n: lambda r: bad_router(r, n))(n) for n in BAD_ROUTERS})
CASES.update({"slow_router_" + n: (lambda n: lambda r: slow_router(r, n))(n) for n in SLOW_ROUTERS})
CASES.update({"stun_hostile_" + n: (lambda n: lambda r: stun_hostile(r, n))(n) for n in HOSTILE_STUN})


def main():
    if sys.argv[1:] == ["--list"]:
        print("\n".join(CASES))
        return 0
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        return 77
    CASES[sys.argv[2]](sys.argv[1])
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
