// A loopback server that sends the built page the way the shell does: exact
// paths only, the content type of the extension and the page's policy.
import { createServer, type Server } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import type { AddressInfo } from 'node:net';

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

export interface StaticServer {
  origin: string;
  requests: string[];
  close(): Promise<void>;
}

function listen(server: Server): Promise<string> {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${(server.address() as AddressInfo).port}`));
  });
}

const closer = (server: Server) => () =>
  new Promise<void>((resolve) => {
    server.closeAllConnections();
    server.close(() => resolve());
  });

export async function serveDist(dist: string, policy: string): Promise<StaticServer> {
  const requests: string[] = [];
  const server = createServer(async (req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    requests.push(path);
    const file = path === '/' ? '/index.html' : path;
    const type = types[extname(file)];
    if (!type || normalize(file) !== file || file.includes('..')) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(join(dist, file));
      res.writeHead(200, { 'content-type': type, 'content-security-policy': policy, 'cache-control': 'no-store' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  const origin = await listen(server);
  return { origin, requests, close: closer(server) };
}

// Another origin that the page must never reach; it records any attempt.
export async function trapServer(): Promise<StaticServer> {
  const requests: string[] = [];
  const server = createServer((req, res) => {
    requests.push(req.url ?? '');
    res.writeHead(200, { 'access-control-allow-origin': '*' }).end('reached');
  });
  const origin = await listen(server);
  return { origin, requests, close: closer(server) };
}
