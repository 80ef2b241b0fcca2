#!/usr/bin/env node
// The organisation server for the tests: the REST interface under "/api/v1" with bearer tokens, on
// Node's http and https servers (WebSocket upgrades through the `ws` package), one process for a
// whole test run.
//
//   node org-server.js --https-port P --http-port Q --cert server.pem --key server.key
//
// Tenants keep parallel tests apart: every route lives under "/t/{tenant}", and the address a test
// gives the program is "https://localhost:P/t/{tenant}". A tenant springs into being with the
// default world below on its first request. Each tenant has:
//
//   its world     users, department sites (with their logins), the user's computers, AI
//                 connections, messages, last changes, tokens, device codes, received activity
//   its scripts   answers that replace the next matching requests (status, JSON or raw body,
//                 delay), checked before any route, so a test can make any request fail
//   its log       every request: method, path, query, Authorization header, body
//
// Test control under "/t/{tenant}/_test" (never logged):
//   POST   /_test/world            merge {config, users, sites, remote, ai, messages, last_changes, ...}
//   POST   /_test/generate         {sites: n, computers: m} many sites and computers (benchmarks)
//   POST   /_test/script           {method, path, status, body | raw, delay_ms, times (0: for ever)}
//                                  path matches the API path without query; a trailing "*" matches
//                                  a prefix
//   DELETE /_test/script           drops every script
//   GET    /_test/log              the log;  DELETE /_test/log empties it
//   GET    /_test/state            activity, registrations, messages, device codes, live tokens
//   POST   /_test/device/approve   {code, email}: the user confirmed the code in the browser
//   POST   /_test/device/expire    {code}
//   POST   /_test/revoke           {token} or {} for every token: the server ended the session
//
// The AI relay: "/api/v1/ai/{id}/..." is passed on to the `upstream` base address of the tenant's AI
// entry {id, name, provider, model, upstream, upstream_key}, when the session token comes as the
// key ("x-api-key" for provider "anthropic", else "Authorization: Bearer"); the upstream gets the
// entry's own key in its place, and its answer comes back as it stands.
//
// More routes: add an entry to `routes` (REST) or to `socketRoutes` (WebSocket paths such as
// "/live" and "/remote/host", which receive (ws, ctx) once upgraded); ctx carries the tenant, the
// user of a valid token (query "token" for sockets) and the request.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const { URL } = require('url');
const { WebSocketServer } = require('ws');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

// ---------------------------------------------------------------------------------------------
// Tenants and their worlds.

function defaultWorld() {
  return {
    config: { name: 'Test Organisation', email_login: true, registration: true },
    users: [
      {
        id: 'u1', name: 'Ada Admin', email: 'ada@example.org', password: 'secret', tulvex_id: 'tv-ada',
        department: { id: 'd1', name: 'Research' }, blocked: false, personal_sites: true,
      },
    ],
    // Department sites as /sites lists them, with `secret` (and `login`, when it differs from
    // `username`) handed out only by /sites/{id}/credentials.
    sites: [],
    remote: [],
    ai: [],
    messages: [],
    last_changes: {},
    device_url_prefix: '/device/',
  };
}

const tenants = new Map();

function tenant(name) {
  let t = tenants.get(name);
  if (!t) {
    t = {
      world: defaultWorld(), scripts: [], log: [], tokens: new Map(), deviceCodes: new Map(), activity: [],
      registrations: [], nextDevice: 1, nextMessage: 1,
    };
    tenants.set(name, t);
  }
  return t;
}

function newToken() { return 'tok_' + crypto.randomBytes(18).toString('hex'); }

function userByEmail(t, email) { return t.world.users.find((u) => u.email === email); }

function publicUser(u) {
  return { id: u.id, name: u.name, email: u.email, personal_sites: u.personal_sites !== false };
}

// A new session of a user on a new device: the sign-in answer.
function openSession(t, user, deviceName) {
  const token = newToken();
  const deviceId = 'dev-' + t.nextDevice++;
  t.tokens.set(token, { user: user.id, device: deviceId, device_name: deviceName || '' });
  return { token, device: { id: deviceId, name: deviceName || '' }, user: publicUser(user) };
}

function blockedAnswer() { return [403, { code: 'BLOCKED', message: 'your account has been blocked by an administrator' }]; }

// ---------------------------------------------------------------------------------------------
// Requests.

function send(res, status, body, headers = {}) {
  if (res.writableEnded || res.destroyed) return;
  if (body === undefined || status === 204) {
    res.writeHead(status, headers);
    res.end();
    return;
  }
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': typeof body === 'string' ? 'text/plain' : 'application/json', ...headers });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', () => resolve(''));
  });
}

function parseJson(text) {
  if (text === '') return undefined;
  try { return JSON.parse(text); } catch (e) { return text; }
}

// The tenant and the API path of a request URL, or null.
function split(urlText) {
  const url = new URL(urlText, 'http://localhost');
  const m = /^\/t\/([A-Za-z0-9_.-]+)(\/.*)?$/.exec(url.pathname);
  if (!m) return null;
  return { tenant: m[1], path: m[2] || '/', query: url.searchParams, search: url.search };
}

function authUser(t, req) {
  const h = req.headers.authorization || '';
  const m = /^Bearer (.+)$/.exec(h);
  if (!m) return null;
  const s = t.tokens.get(m[1]);
  if (!s) return null;
  const user = t.world.users.find((u) => u.id === s.user);
  return user ? { user, session: s, token: m[1] } : null;
}

function takeScript(t, method, apiPath) {
  for (let i = 0; i < t.scripts.length; i++) {
    const s = t.scripts[i];
    if (s.method && s.method !== method) continue;
    const matches = s.path.endsWith('*') ? apiPath.startsWith(s.path.slice(0, -1)) : apiPath === s.path;
    if (!matches) continue;
    if (s.times !== 0) {
      s.times = (s.times === undefined ? 1 : s.times) - 1;
      if (s.times <= 0) t.scripts.splice(i, 1);
    }
    return s;
  }
  return null;
}

function answerScript(res, s) {
  const reply = () => {
    if (s.raw !== undefined) {
      if (res.writableEnded || res.destroyed) return;
      res.writeHead(s.status || 200, { 'content-type': s.content_type || 'text/plain' });
      res.end(s.raw);
    } else {
      send(res, s.status || 200, s.body);
    }
  };
  if (s.delay_ms) setTimeout(reply, s.delay_ms);
  else reply();
}

// REST routes of "/api/v1": [method, path pattern, needs a token, handler(ctx) -> [status, body]].
const routes = [
  ['GET', /^\/config$/, false, (c) => [200, c.t.world.config]],

  ['POST', /^\/auth\/password$/, false, (c) => {
    const b = c.body || {};
    const user = userByEmail(c.t, b.email);
    if (!user || user.password !== b.password) return [401, { message: 'wrong e-mail address or password' }];
    if (user.blocked) return blockedAnswer();
    return [200, openSession(c.t, user, b.device_name)];
  }],

  ['POST', /^\/auth\/logout$/, true, (c) => {
    c.t.tokens.delete(c.auth.token);
    return [200, { ok: true }];
  }],

  ['POST', /^\/auth\/device$/, false, (c) => {
    const code = crypto.randomBytes(4).toString('hex').toUpperCase();
    c.t.deviceCodes.set(code, { status: 'pending', device_name: (c.body || {}).device_name || '' });
    return [200, { code, url: c.t.world.device_url_prefix + code, expires_in: 600 }];
  }],

  ['GET', /^\/auth\/device\/([^/]*)$/, false, (c) => {
    const entry = c.t.deviceCodes.get(c.match[1]);
    if (!entry || entry.status === 'expired') return [200, { status: 'expired' }];
    if (entry.status !== 'approved') return [200, { status: 'pending' }];
    const user = userByEmail(c.t, entry.email);
    c.t.deviceCodes.set(c.match[1], { status: 'expired' });
    if (!user) return [200, { status: 'expired' }];
    if (user.blocked) return blockedAnswer();
    return [200, { status: 'done', session: openSession(c.t, user, entry.device_name) }];
  }],

  ['POST', /^\/auth\/test$/, false, (c) => {
    const b = c.body || {};
    const user = c.t.world.users.find((u) => u.tulvex_id === b.tulvex_id);
    if (!user) return [401, { message: 'no user with that Tulvex id' }];
    if (user.blocked) return blockedAnswer();
    return [200, openSession(c.t, user, b.device_name)];
  }],

  ['POST', /^\/auth\/register$/, false, (c) => {
    const b = c.body || {};
    if (userByEmail(c.t, b.email)) return [409, { message: 'that e-mail address already has an account' }];
    c.t.registrations.push({ name: b.name, email: b.email, password: b.password });
    return [200, { name: b.name, status: 'pending' }];
  }],

  ['GET', /^\/me$/, true, (c) => [200, {
    user: publicUser(c.auth.user), department: c.auth.user.department, device: { id: c.auth.session.device },
  }]],

  ['GET', /^\/sites$/, true, (c) => [200, c.t.world.sites.map((s) => {
    const { secret, login, ...shown } = s;
    return shown;
  })]],

  ['POST', /^\/sites\/([^/]*)\/credentials$/, true, (c) => {
    const site = c.t.world.sites.find((s) => s.id === decodeURIComponent(c.match[1]));
    if (!site) return [404, { message: 'no such site' }];
    return [200, { username: site.login || site.username || '', secret: site.secret || '', level: site.level || 'read' }];
  }],

  // The user's computers, this one included (the program leaves itself out).
  ['GET', /^\/remote$/, true, (c) => [200, [
    ...c.t.world.remote,
    { id: c.auth.session.device, name: c.auth.session.device_name, online: true, machine: 'this-machine' },
  ]]],

  ['GET', /^\/ai$/, true, (c) => [200, c.t.world.ai]],

  ['POST', /^\/activity$/, true, (c) => {
    const entries = Array.isArray(c.body) ? c.body : [];
    c.t.activity.push(...entries);
    return [200, { accepted: entries.length }];
  }],

  ['GET', /^\/messages$/, true, (c) => {
    const since = c.query.has('since') ? Number(c.query.get('since')) : null;
    const messages = c.t.world.messages.filter((m) => since === null || m.at >= since);
    return [200, { messages, unread: messages.filter((m) => !m.read).length }];
  }],

  ['POST', /^\/messages$/, true, (c) => {
    const m = {
      id: 1000 + c.t.nextMessage++, body: (c.body || {}).body, from_user_id: c.auth.user.id,
      from_name: c.auth.user.name, audience: 'admins', at: Math.floor(Date.now() / 1000), read: true,
    };
    c.t.world.messages.push(m);
    return [200, m];
  }],

  ['POST', /^\/messages\/read$/, true, (c) => {
    const ids = new Set(((c.body || {}).ids) || []);
    for (const m of c.t.world.messages) if (ids.has(m.id)) m.read = true;
    return [200, { ok: true }];
  }],

  ['GET', /^\/sites\/([^/]*)\/last-changes$/, true, (c) => {
    const dir = c.query.get('dir') || '/';
    const all = c.t.world.last_changes[decodeURIComponent(c.match[1])] || [];
    const parent = (p) => { const i = p.replace(/\/+$/, '').lastIndexOf('/'); return i <= 0 ? '/' : p.slice(0, i); };
    return [200, all.filter((r) => parent(r.path) === dir)];
  }],
];

// WebSocket routes of "/api/v1": path -> handler(ws, ctx). None yet.
const socketRoutes = new Map();

// ---------------------------------------------------------------------------------------------
// Test control.

function generate(t, spec) {
  const sites = [];
  for (let i = 0; i < (spec.sites || 0); i++) {
    sites.push({
      id: 's' + i, name: 'Site ' + String(i).padStart(5, '0'), protocol: i % 3 === 0 ? 'sftp' : i % 3 === 1 ? 'webdavs' : 's3',
      host: 'files' + (i % 50) + '.example.org', port: i % 3 === 0 ? 22 : 443, username: 'user' + i,
      remote_path: '/dept/' + i, level: ['read', 'upload', 'full'][i % 3], secret: 'pw' + i,
    });
  }
  const remote = [];
  for (let i = 0; i < (spec.computers || 0); i++) {
    remote.push({ id: 'c' + i, name: 'Computer ' + i, online: i % 2 === 0, machine: 'machine-' + i });
  }
  t.world.sites = sites;
  t.world.remote = remote;
  return { sites: sites.length, remote: remote.length };
}

function control(t, method, path, body) {
  const b = body && typeof body === 'object' ? body : {};
  if (method === 'POST' && path === '/world') { Object.assign(t.world, b); return [200, { ok: true }]; }
  if (method === 'POST' && path === '/generate') return [200, generate(t, b)];
  if (method === 'POST' && path === '/script') { t.scripts.push({ ...b, path: b.path || '*' }); return [200, { ok: true }]; }
  if (method === 'DELETE' && path === '/script') { t.scripts = []; return [200, { ok: true }]; }
  if (method === 'GET' && path === '/log') return [200, t.log];
  if (method === 'DELETE' && path === '/log') { t.log = []; return [200, { ok: true }]; }
  if (method === 'GET' && path === '/state') {
    return [200, {
      activity: t.activity, registrations: t.registrations, messages: t.world.messages,
      device_codes: Object.fromEntries(t.deviceCodes), tokens: [...t.tokens.keys()],
    }];
  }
  if (method === 'POST' && path === '/device/approve') {
    const entry = t.deviceCodes.get(b.code);
    if (!entry) return [404, { message: 'no such code' }];
    t.deviceCodes.set(b.code, { ...entry, status: 'approved', email: b.email });
    return [200, { ok: true }];
  }
  if (method === 'POST' && path === '/device/expire') { t.deviceCodes.set(b.code, { status: 'expired' }); return [200, { ok: true }]; }
  if (method === 'POST' && path === '/revoke') {
    if (b.token) t.tokens.delete(b.token); else t.tokens.clear();
    return [200, { ok: true }];
  }
  return [404, { message: 'unknown control route' }];
}

async function handle(req, res) {
  const where = split(req.url);
  if (!where) return send(res, 404, { message: 'not found' });
  const t = tenant(where.tenant);
  const text = await readBody(req);
  const body = parseJson(text);

  if (where.path.startsWith('/_test/')) {
    const [status, answer] = control(t, req.method, where.path.slice('/_test'.length), body);
    return send(res, status, answer);
  }
  if (!where.path.startsWith('/api/v1/')) return send(res, 404, { message: 'not found' });
  const apiPath = where.path.slice('/api/v1'.length);

  t.log.push({
    method: req.method, path: apiPath, query: where.search, authorization: req.headers.authorization || null,
    content_type: req.headers['content-type'] || null, user_agent: req.headers['user-agent'] || null,
    body: body === undefined ? null : body, at: Date.now(),
  });

  const script = takeScript(t, req.method, apiPath);
  if (script) return answerScript(res, script);

  const relay = /^\/ai\/([^/]+)(\/.*)$/.exec(apiPath);
  if (relay) return relayAi(t, req, res, decodeURIComponent(relay[1]), relay[2] + where.search, text);

  for (const [method, pattern, needsToken, fn] of routes) {
    if (method !== req.method) continue;
    const match = pattern.exec(apiPath);
    if (!match) continue;
    const auth = authUser(t, req);
    if (needsToken && !auth) return send(res, 401, { message: 'your session has ended; sign in again' });
    if (needsToken && auth.user.blocked) return send(res, ...blockedAnswer());
    const [status, answer] = fn({ t, req, match, body, query: where.query, auth });
    return send(res, status, answer);
  }
  return send(res, 404, { message: 'not found' });
}

async function relayAi(t, req, res, id, rest, text) {
  const entry = t.world.ai.find((a) => a && a.id === id);
  if (!entry || !entry.upstream) return send(res, 404, { message: 'no such AI connection' });
  const anthropic = entry.provider === 'anthropic';
  const bearer = /^Bearer (.+)$/.exec(req.headers.authorization || '');
  const token = anthropic ? req.headers['x-api-key'] : bearer && bearer[1];
  const session = token && t.tokens.get(token);
  if (!session) return send(res, 401, { message: 'your session has ended; sign in again' });
  const headers = { 'content-type': req.headers['content-type'] || 'application/json' };
  for (const h of ['anthropic-version', 'anthropic-beta']) if (req.headers[h]) headers[h] = req.headers[h];
  if (entry.upstream_key) headers[anthropic ? 'x-api-key' : 'authorization'] = anthropic ? entry.upstream_key : `Bearer ${entry.upstream_key}`;
  const answer = await fetch(entry.upstream.replace(/\/+$/, '') + rest, { method: req.method, headers, body: req.method === 'GET' ? undefined : text });
  const body = await answer.text();
  res.writeHead(answer.status, { 'content-type': answer.headers.get('content-type') || 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function onRequest(req, res) {
  handle(req, res).catch((e) => send(res, 500, { message: String(e && e.message) }));
}

const sockets = new WebSocketServer({ noServer: true });

function onUpgrade(req, socket, head) {
  const where = split(req.url);
  const route = where && where.path.startsWith('/api/v1/') && socketRoutes.get(where.path.slice('/api/v1'.length));
  if (!route) {
    socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const t = tenant(where.tenant);
  const token = where.query.get('token');
  const s = token && t.tokens.get(token);
  const user = s && t.world.users.find((u) => u.id === s.user);
  t.log.push({ method: 'GET', path: where.path.slice('/api/v1'.length), query: '', authorization: null, body: null, upgrade: true, at: Date.now() });
  sockets.handleUpgrade(req, socket, head, (ws) => route(ws, { t, req, user, session: s, query: where.query }));
}

function listen(server, port) {
  server.on('upgrade', onUpgrade);
  server.listen(Number(port), '127.0.0.1');
}

if (args['https-port']) {
  listen(https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, onRequest), args['https-port']);
}
if (args['http-port']) listen(http.createServer(onRequest), args['http-port']);

module.exports = { routes, socketRoutes, tenant };
