// nginx as the documentation deploys it, run unprivileged-style from a
// temporary prefix: the site files come from deploy/ (the relay's site,
// nginx-quorvel.conf, and the console's, nginx-quorvel-console.conf) with
// only their addresses and certificate paths changed.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitForPort } from '../../support/relay_harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const nginxBinary = process.env.QUORVEL_NGINX || '/usr/sbin/nginx';

// A self-signed certificate for host, made with openssl. spki is the base64
// SHA-256 of its public key, the form Chromium takes to trust one key only.
export function makeCertificate(dir, host) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
    '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', `/CN=${host}`,
    '-addext', `subjectAltName=DNS:${host}`], { stdio: 'ignore' });
  const publicKey = new X509Certificate(readFileSync(cert)).publicKey.export({ type: 'spki', format: 'der' });
  return { cert, key, spki: createHash('sha256').update(publicKey).digest('base64') };
}

// A documented site with each [from, to] replaced; each `from` must occur
// exactly as often as given, so a changed site file fails here, not later.
export function documentedSite(replacements, file = 'deploy/nginx-quorvel.conf') {
  let text = readFileSync(path.join(root, file), 'utf8');
  for (const [from, to, count = 1] of replacements) {
    const found = text.split(from).length - 1;
    if (found !== count) throw new Error(`${file}: ${JSON.stringify(from)} found ${found} times, expected ${count}`);
    text = text.split(from).join(to);
  }
  return text;
}

// The site's certificate paths for host, replaced by the test's own.
export const certificateLines = ({ cert, key }, host = 'relay.example.com') => [
  [`/etc/ssl/certs/${host}.fullchain.pem`, cert],
  [`/etc/ssl/private/${host}.key.pem`, key],
];

// The main configuration around the site: everything nginx writes stays in dir.
function mainConfig(dir, site) {
  const sitePath = path.join(dir, 'site.conf');
  writeFileSync(sitePath, site);
  const conf = path.join(dir, 'nginx.conf');
  writeFileSync(conf, `worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log info;
events { worker_connections 256; }
http {
    access_log ${dir}/access.log;
    client_body_temp_path ${dir}/client_body;
    proxy_temp_path ${dir}/proxy;
    fastcgi_temp_path ${dir}/fastcgi;
    uwsgi_temp_path ${dir}/uwsgi;
    scgi_temp_path ${dir}/scgi;
    include ${sitePath};
}
`);
  return conf;
}

// `nginx -t` on the site; returns its report.
export function checkSite(dir, site) {
  const conf = mainConfig(dir, site);
  const result = spawnSync(nginxBinary, ['-t', '-p', `${dir}/`, '-c', conf, '-e', 'stderr'], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`nginx -t failed:\n${result.stderr}${result.error ?? ''}`);
  return result.stderr;
}

// Runs nginx in the foreground as a child until stop().
export async function startNginx(dir, site, ports) {
  const conf = mainConfig(dir, site);
  const child = spawn(nginxBinary, ['-p', `${dir}/`, '-c', conf, '-e', `${dir}/error.log`, '-g', 'daemon off;'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  try {
    const deadline = Date.now() + 10000;
    for (const port of ports) await waitForPort(port, child, deadline, 'nginx');
  } catch (err) {
    child.kill('SIGTERM');
    await exited;
    let log = '';
    try { log = readFileSync(path.join(dir, 'error.log'), 'utf8'); } catch { /* never written */ }
    throw new Error(`${err.message}\n${stderr}${log}`);
  }
  return {
    errorLog: () => readFileSync(path.join(dir, 'error.log'), 'utf8'),
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}
