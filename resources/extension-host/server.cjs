'use strict';
// The Orbin extension host: started by the editor with its environment and initialisation
// data, it reports its port as the one line it ever writes to standard output and serves a
// WebSocket endpoint at "/" on 127.0.0.1. It logs to standard error only, and ends when its
// standard input ends (the editor went away or stopped it); it never ends on its own otherwise.
const http = require('http');
const crypto = require('crypto');
const fs = require('fs');

const WEBSOCKET_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

// ---- logging: standard error only ----------------------------------------------------------
function log(...parts) {
  const text = parts.map((p) => (typeof p === 'string' ? p : safeStringify(p))).join(' ');
  process.stderr.write(`[ext-host] ${text}\n`);
}
function safeStringify(value) {
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}
// The editor closes its end of standard output after the port line; a late write there must
// neither reach it nor end the host.
console.log = console.info = console.debug = log;
process.stdout.on('error', () => {});
process.stderr.on('error', () => {});

// ---- what the editor passes ------------------------------------------------------------------
function parseJson(name, text, fallback) {
  if (text === undefined) return fallback;
  try {
    return JSON.parse(text);
  } catch (error) {
    log(`${name} is not JSON (${error.message}); going on without it`);
    return fallback;
  }
}
function readInitData() {
  const file = process.env.ORBIN_INIT_DATA_FILE;
  if (file) {
    try {
      return parseJson('ORBIN_INIT_DATA_FILE', fs.readFileSync(file, 'utf8'), {});
    } catch (error) {
      log(`cannot read ORBIN_INIT_DATA_FILE: ${error.message}`);
      return {};
    }
  }
  return parseJson('ORBIN_INIT_DATA', process.env.ORBIN_INIT_DATA, {});
}

const settings = {
  sessionId: process.env.ORBIN_SESSION_ID || '',
  extensionsDir: process.env.ORBIN_EXTENSIONS_DIR || '',
  builtinExtensionsDir: process.env.ORBIN_BUILTIN_EXTENSIONS_DIR || '',
  globalStorageDir: process.env.ORBIN_GLOBAL_STORAGE_DIR || '',
  searchPaths: parseJson('ORBIN_EXTENSION_SEARCH_PATHS', process.env.ORBIN_EXTENSION_SEARCH_PATHS, []),
};
const initData = readInitData();
const environment = (initData && typeof initData === 'object' && initData.environment) || {};
const appScheme = typeof environment.appUriScheme === 'string' ? environment.appUriScheme : 'orbin';
const allowedOrigin = `${appScheme}://localhost`;
const extensions = (Array.isArray(initData && initData.extensions) ? initData.extensions : []).map((e) => ({
  id: e && e.identifier && typeof e.identifier.id === 'string' ? e.identifier.id : null,
  location: e && e.extensionLocation && typeof e.extensionLocation.path === 'string' ? e.extensionLocation.path : null,
  isBuiltin: Boolean(e && e.isBuiltin),
  hasManifest: Boolean(e && e.packageJson && typeof e.packageJson === 'object'),
}));

// ---- the WebSocket protocol (RFC 6455) --------------------------------------------------------
class Connection {
  constructor(socket, onMessage) {
    this.socket = socket;
    this.onMessage = onMessage;
    this.buffer = Buffer.alloc(0);
    this.fragments = [];
    this.fragmentBytes = 0;
    this.fragmentOpcode = 0;
    this.closed = false;
    socket.on('data', (chunk) => this.receive(chunk));
    socket.on('error', () => this.destroy());
    socket.on('close', () => (this.closed = true));
  }

  receive(chunk) {
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, chunk]) : chunk;
    while (!this.closed) {
      const frame = this.takeFrame();
      if (!frame) return;
      this.handle(frame);
    }
  }

  // One whole frame from the front of the buffer, or null when more bytes are needed.
  takeFrame() {
    const b = this.buffer;
    if (b.length < 2) return null;
    const fin = (b[0] & 0x80) !== 0;
    const rsv = b[0] & 0x70;
    const opcode = b[0] & 0x0f;
    const masked = (b[1] & 0x80) !== 0;
    let length = b[1] & 0x7f;
    let offset = 2;
    if (length === 126) {
      if (b.length < 4) return null;
      length = b.readUInt16BE(2);
      offset = 4;
    } else if (length === 127) {
      if (b.length < 10) return null;
      const high = b.readUInt32BE(2);
      const low = b.readUInt32BE(6);
      if (high >= 0x200000) return this.fail(1009, 'frame too large'), null;
      length = high * 0x100000000 + low;
      offset = 10;
    }
    if (rsv !== 0) return this.fail(1002, 'reserved bits set'), null;
    if (!masked) return this.fail(1002, 'client frames must be masked'), null;
    if (length > MAX_MESSAGE_BYTES) return this.fail(1009, 'message too large'), null;
    if (b.length < offset + 4 + length) return null;
    const mask = b.subarray(offset, offset + 4);
    const payload = Buffer.from(b.subarray(offset + 4, offset + 4 + length));
    for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
    this.buffer = b.subarray(offset + 4 + length);
    return { fin, opcode, payload };
  }

  handle({ fin, opcode, payload }) {
    if (opcode >= 0x8) {
      if (!fin || payload.length > 125) return this.fail(1002, 'bad control frame');
      if (opcode === 0x8) return this.close(payload.length >= 2 ? payload.readUInt16BE(0) : 1000);
      if (opcode === 0x9) return this.send(0xa, payload);
      if (opcode === 0xa) return undefined;
      return this.fail(1002, 'unknown control frame');
    }
    if (opcode === 0x0) {
      if (!this.fragmentOpcode) return this.fail(1002, 'continuation without a message');
    } else if (opcode === 0x1 || opcode === 0x2) {
      if (this.fragmentOpcode) return this.fail(1002, 'new message inside a fragmented one');
      this.fragmentOpcode = opcode;
    } else {
      return this.fail(1002, 'unknown opcode');
    }
    this.fragmentBytes += payload.length;
    if (this.fragmentBytes > MAX_MESSAGE_BYTES) return this.fail(1009, 'message too large');
    this.fragments.push(payload);
    if (!fin) return undefined;
    const message = Buffer.concat(this.fragments);
    const isText = this.fragmentOpcode === 0x1;
    this.fragments = [];
    this.fragmentBytes = 0;
    this.fragmentOpcode = 0;
    return this.onMessage(this, isText ? message.toString('utf8') : message, isText);
  }

  send(opcode, payload) {
    if (this.closed) return;
    const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload, 'utf8');
    let header;
    if (data.length < 126) {
      header = Buffer.from([0x80 | opcode, data.length]);
    } else if (data.length < 0x10000) {
      header = Buffer.alloc(4);
      header[0] = 0x80 | opcode;
      header[1] = 126;
      header.writeUInt16BE(data.length, 2);
    } else {
      header = Buffer.alloc(10);
      header[0] = 0x80 | opcode;
      header[1] = 127;
      header.writeUInt32BE(Math.floor(data.length / 0x100000000), 2);
      header.writeUInt32BE(data.length >>> 0, 6);
    }
    this.socket.write(Buffer.concat([header, data]));
  }

  sendJson(value) {
    this.send(0x1, JSON.stringify(value));
  }

  close(code) {
    if (this.closed) return;
    const body = Buffer.alloc(2);
    body.writeUInt16BE(code >= 1000 && code < 5000 ? code : 1000, 0);
    this.send(0x8, body);
    this.closed = true;
    this.socket.end();
  }

  fail(code, reason) {
    log(`closing a connection: ${reason}`);
    this.close(code);
  }

  destroy() {
    this.closed = true;
    this.socket.destroy();
  }
}

// ---- our protocol on top: a hello, then requests {id, method, params} --------------------------
const methods = {
  ping: () => 'pong',
  extensions: () => extensions,
};

function onMessage(connection, message, isText) {
  if (!isText) return connection.sendJson({ id: null, error: { code: -32700, message: 'binary messages are not understood' } });
  let request;
  try {
    request = JSON.parse(message);
  } catch (error) {
    return connection.sendJson({ id: null, error: { code: -32700, message: `not JSON: ${error.message}` } });
  }
  const id = request && (typeof request.id === 'number' || typeof request.id === 'string') ? request.id : null;
  const method = request && typeof request.method === 'string' ? request.method : null;
  const handler = method !== null && Object.prototype.hasOwnProperty.call(methods, method) ? methods[method] : null;
  if (!handler) return connection.sendJson({ id, error: { code: -32601, message: `unknown method: ${method}` } });
  return connection.sendJson({ id, result: handler(request.params) });
}

// ---- the server --------------------------------------------------------------------------------
let port = 0;

// Only the editor's own page may connect: a Host naming this loopback port (no DNS rebinding)
// and, when the client sends one, the application's Origin (no other web page).
function peerAllowed(request) {
  const host = request.headers.host;
  if (host !== `127.0.0.1:${port}` && host !== `localhost:${port}`) return false;
  const origin = request.headers.origin;
  return origin === undefined || origin === allowedOrigin;
}

function refuse(socket, status, text) {
  socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

const server = http.createServer((request, response) => {
  response.writeHead(426, { 'Content-Type': 'text/plain', Connection: 'close' });
  response.end('this endpoint speaks WebSocket only\n');
});

server.on('upgrade', (request, socket) => {
  socket.on('error', () => socket.destroy());
  const key = request.headers['sec-websocket-key'];
  const upgrade = String(request.headers.upgrade || '').toLowerCase();
  const path = (request.url || '').split('?')[0];
  if (path !== '/') return refuse(socket, 404, 'Not Found');
  if (!peerAllowed(request)) {
    log(`refused a connection from host ${request.headers.host} origin ${request.headers.origin}`);
    return refuse(socket, 403, 'Forbidden');
  }
  if (upgrade !== 'websocket' || typeof key !== 'string' || request.headers['sec-websocket-version'] !== '13')
    return refuse(socket, 400, 'Bad Request');
  const accept = crypto.createHash('sha1').update(key + WEBSOCKET_GUID).digest('base64');
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
  );
  socket.setNoDelay(true);
  const connection = new Connection(socket, onMessage);
  connection.sendJson({ type: 'hello', sessionId: settings.sessionId, extensions });
  return undefined;
});

server.on('error', (error) => {
  log(`cannot listen: ${error.message}`);
  process.exit(1);
});

server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  process.stdout.write(`${JSON.stringify({ port })}\n`);
  log(`listening on 127.0.0.1:${port} (session ${settings.sessionId}, ${extensions.length} extensions,`,
    `${Array.isArray(settings.searchPaths) ? settings.searchPaths.length : 0} search paths)`);
});

// The editor holds standard input open for as long as it wants the host.
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
