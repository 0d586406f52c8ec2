#!/usr/bin/env python3
"""A scripted home router for port-mapping tests, run inside the test's gateway namespace.

It answers NAT-PMP on GATEWAY:5351 and, with --upnp-external, SSDP searches and a UPnP IGD
(description and SOAP control over HTTP on GATEWAY). Every request it gets is written to the log
as one line ("natpmp <hex>", "ssdp", "get <path>", "soap <action> <body>", "foreign get <path>"),
so that tests can count what the port mapper sent. "ready" is written once everything listens.
"""

import argparse
import http.server
import ipaddress
import socket
import struct
import sys
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--gateway", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--external", default=None, help="NAT-PMP external address; no NAT-PMP without it")
parser.add_argument("--result", type=int, default=0, help="NAT-PMP result code of every answer")
parser.add_argument("--forge-from", default=None,
                    help="also answer each NAT-PMP request first from this address and from port 5352, "
                         "claiming 198.51.100.66 and port 1")
parser.add_argument("--port-shift", action="store_true",
                    help="map every NAT-PMP request after the first to the suggested port + 1")
parser.add_argument("--upnp-external", default=None, help="UPnP external address text; no UPnP without it")
parser.add_argument("--foreign", default=None,
                    help="an address of another host: SSDP answers also point there, and the description's "
                         "control URL as well when --foreign-control is given")
parser.add_argument("--foreign-control", action="store_true")
parser.add_argument("--ssdp-flood", type=float, default=0,
                    help="after its own answers to a search, keep answering it for this many seconds, "
                         "every 10 ms, each time with another location on the gateway that leads nowhere")
args = parser.parse_args()

log_lock = threading.Lock()
log_file = open(args.log, "a", buffering=1)


def log(line):
    with log_lock:
        log_file.write(line + "\n")
        log_file.flush()


def natpmp():
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((args.gateway, 5351))
    forgers = []
    if args.forge_from:
        for address, port in ((args.forge_from, 5351), (args.gateway, 5352)):
            forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            forger.bind((address, port))
            forgers.append(forger)
    ready.set()
    start = int(time.time())
    mappings = 0
    while True:
        data, sender = server.recvfrom(64)
        log("natpmp " + data.hex())
        if len(data) < 2 or data[0] != 0:
            continue
        seconds = int(time.time()) - start
        if data[1] == 0:
            real = struct.pack(">BBHI", 0, 128, args.result, seconds) + ipaddress.IPv4Address(args.external).packed
            forged = struct.pack(">BBHI", 0, 128, 0, seconds) + ipaddress.IPv4Address("198.51.100.66").packed
        elif data[1] == 1 and len(data) >= 12:
            _, _, _, internal, suggested, lifetime = struct.unpack(">BBHHHI", data[:12])
            mappings += 1
            if args.port_shift and mappings > 1 and suggested != 0:
                suggested += 1
            real = struct.pack(">BBHIHHI", 0, 129, args.result, seconds, internal, suggested, lifetime)
            forged = struct.pack(">BBHIHHI", 0, 129, 0, seconds, internal, 1, lifetime)
        else:
            continue
        for forger in forgers:
            forger.sendto(forged, sender)
        if forgers:
            time.sleep(0.05)
        server.sendto(real, sender)


SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"


def description(control_host):
    return ("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
            "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
            "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
            "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
            "<serviceType>" + SERVICE + "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
            "<controlURL>http://" + control_host + "/ctl/IPConn</controlURL>"
            "</service></serviceList></device></deviceList></device></deviceList></device></root>")


def soap_answer(action, inner=""):
    return ("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action + "Response "
            "xmlns:u=\"" + SERVICE + "\">" + inner + "</u:" + action + "Response></s:Body></s:Envelope>")


def http_server(address, prefix, control_host):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *_):
            pass

        def answer(self, body):
            data = body.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            log(prefix + "get " + self.path)
            self.answer(description(control_host or self.headers.get("Host", "")))

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
            log(prefix + "soap " + action + " " + self.headers.get("SOAPAction", "") + " " + body)
            if action == "GetExternalIPAddress":
                self.answer(soap_answer(action, "<NewExternalIPAddress>" + args.upnp_external + "</NewExternalIPAddress>"))
            else:
                self.answer(soap_answer(action))

    server = http.server.ThreadingHTTPServer((address, 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def ssdp(locations):
    group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    group.bind(("0.0.0.0", 1900))
    membership = socket.inet_aton("239.255.255.250") + socket.inet_aton(args.gateway)
    group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    answerer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    answerer.bind((args.gateway, 0))
    ready.set()
    while True:
        data, sender = group.recvfrom(2048)
        log("ssdp")
        for location in locations:
            answerer.sendto(answer(location), sender)
        if args.ssdp_flood > 0:
            threading.Thread(target=flood, args=(answerer, sender), daemon=True).start()


def answer(location):
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "Location: " + location + "\r\n\r\n").encode()


def flood(answerer, sender):
    until = time.monotonic() + args.ssdp_flood
    n = 0
    while time.monotonic() < until:
        n += 1
        answerer.sendto(answer("http://%s:9/flood-%d.xml" % (args.gateway, n)), sender)
        time.sleep(0.01)


threads = []
if args.external:
    ready = threading.Event()
    threads.append(threading.Thread(target=natpmp, daemon=True))
    threads[-1].start()
    ready.wait()
if args.upnp_external:
    port = http_server(args.gateway, "", None)
    locations = []
    if args.foreign:
        foreign_port = http_server(args.foreign, "foreign ", None)
        locations.append("http://%s:%d/desc.xml" % (args.foreign, foreign_port))
    control_host = ("%s:%d" % (args.foreign, foreign_port)) if args.foreign_control else None
    if control_host:
        # the gateway's own description then names the other host as its control point
        port = http_server(args.gateway, "", control_host)
    locations.append("http://%s:%d/desc.xml" % (args.gateway, port))
    ready = threading.Event()
    threads.append(threading.Thread(target=ssdp, args=(locations,), daemon=True))
    threads[-1].start()
    ready.wait()
log("ready")
try:
    while True:
        time.sleep(3600)
except KeyboardInterrupt:
    sys.exit(0)
