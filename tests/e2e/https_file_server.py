# A file server over TLS for the update check: it answers GET /<name> with the file <root>/<name>
# (404 when there is none); GET /short/<name> sends half of the announced bytes and closes.
# Arguments: root folder, port (0: one the system chooses), certificate file, key file, and a file
# into which it writes the port once it listens (written aside and renamed). Serves 127.0.0.1
# until killed.
import http.server, os, ssl, sys
root, port, cert, key, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        short = self.path.startswith('/short/')
        name = self.path[len('/short/'):] if short else self.path.lstrip('/')
        path = os.path.join(root, name)
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        data = open(path, 'rb').read()
        self.send_response(200)
        self.send_header('Content-Length', str(len(data)))
        if short:
            self.send_header('Connection', 'close')
        self.end_headers()
        if short:
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(ready + '.part', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(ready + '.part', ready)
server.serve_forever()
