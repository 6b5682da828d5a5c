#!/usr/bin/env python3
# A stand-in Internet gateway for the UPnP client tests: answers an M-SEARCH on a loopback UDP
# port (without Content-Length, as routers do, after a forged answer from another address) and
# serves the device description and SOAP answers over HTTP. Everything it receives is logged as
# one JSON object per line. Usage: upnp_gateway_mock.py CONFIG.json
import base64
import http.server
import json
import os
import re
import socket
import sys
import threading

cfg = json.load(open(sys.argv[1]))
log_lock = threading.Lock()
log_file = open(cfg["log"], "a", buffering=1)


def log(entry):
    with log_lock:
        log_file.write(json.dumps(entry) + "\n")


udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 0))
rogue = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rogue.bind(("127.0.0.3", 0))

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <device>
  <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
  <serviceList>
   <service>
    <serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
    <serviceId>urn:upnp-org:serviceId:L3Forwarding1</serviceId>
    <controlURL>/ctl/L3F</controlURL><eventSubURL>/evt/L3F</eventSubURL><SCPDURL>/L3F.xml</SCPDURL>
   </service>
  </serviceList>
  <deviceList>
   <device>
    <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
    <serviceList>
     <service>
      <serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
      <serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
      <controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
     </service>
    </serviceList>
    <deviceList>
     <device>
      <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
      <serviceList>
       <service>
        <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
        <serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
        <controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
       </service>
      </serviceList>
     </device>
    </deviceList>
   </device>
  </deviceList>
 </device>
</root>
"""

DEFAULT_ANSWERS = {
    "GetStatusInfo": "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>4242</NewUptime>",
    "GetNATRSIPStatus": "<NewRSIPAvailable>0</NewRSIPAvailable><NewNATEnabled>1</NewNATEnabled>",
    "GetConnectionTypeInfo": "<NewConnectionType>IP_Routed</NewConnectionType><NewPossibleConnectionTypes>IP_Routed</NewPossibleConnectionTypes>",
    "GetCommonLinkProperties": "<NewWANAccessType>Cable</NewWANAccessType><NewPhysicalLinkStatus>Up</NewPhysicalLinkStatus>",
    "GetExternalIPAddress": "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>",
    "AddPortMapping": "",
    "DeletePortMapping": "",
}
# Per action, answers used up in order before the default: {"status": 500, "code": 725}.
scripted = {k: list(v) for k, v in cfg.get("script", {}).items()}


def soap_ok(action, service, inner):
    return ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>\r\n' % (action, service, inner, action))


def soap_fault(code):
    return ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
            '<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
            '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
            '<errorDescription>Error %d</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n' % (code, code))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="text/xml"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        log({"kind": "get", "path": self.path})
        if self.path == "/rootDesc.xml":
            self.answer(200, DESCRIPTION, 'text/xml; charset="utf-8"')
        else:
            self.answer(404, "", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode()
        soap_action = self.headers.get("SOAPAction", "")
        m = re.match(r'"([^#]*)#([^"]*)"', soap_action)
        service, action = (m.group(1), m.group(2)) if m else ("", "")
        head = self.requestline + "\r\n" + "".join("%s: %s\r\n" % (k, v) for k, v in self.headers.items())
        log({"kind": "soap", "action": action, "path": self.path, "body": body, "head": head})
        queue = scripted.get(action)
        if queue:
            step = queue.pop(0)
            if step.get("status", 200) != 200:
                self.answer(step["status"], soap_fault(step.get("code", 501)))
                return
            self.answer(200, soap_ok(action, service, step.get("inner", "")))
            return
        self.answer(200, soap_ok(action, service, DEFAULT_ANSWERS.get(action, "")))


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
http_port = server.server_address[1]


def ssdp_answer(location):
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
            "ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n"
            "USN: uuid:mock::urn:schemas-upnp-org:service:WANIPConnection:1\r\n"
            "EXT:\r\nSERVER: Linux/5 UPnP/1.1 Mock/1.0\r\n"
            "LOCATION: %s\r\n\r\n" % location).encode()


def ssdp_loop():
    while True:
        data, sender = udp.recvfrom(65536)
        log({"kind": "udp", "data": base64.b64encode(data).decode(), "from": list(sender)})
        if data.startswith(b"M-SEARCH"):
            # A forged answer first, from another LAN address pointing at itself.
            rogue.sendto(ssdp_answer("http://127.0.0.3:%d/rogue.xml" % http_port), sender)
            udp.sendto(ssdp_answer("http://127.0.0.1:%d/rootDesc.xml" % http_port), sender)


threading.Thread(target=ssdp_loop, daemon=True).start()
tmp = cfg["ports"] + ".tmp"
with open(tmp, "w") as f:
    json.dump({"udp": udp.getsockname()[1], "http": http_port}, f)
os.rename(tmp, cfg["ports"])
server.serve_forever()
