// What the page's tests in Chromium share: a static server for web/, a
// headless Chromium (playwright-core driving /usr/bin/chromium), waiting on
// the page.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const { chromium } = require('playwright-core');

const webRoot = path.join(__dirname, '..');

// A static server for web/ on 127.0.0.1 and a free port.
function serve() {
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };
    const server = http.createServer((req, res) => {
        const url = new URL(req.url, 'http://127.0.0.1');
        const file = path.normalize(path.join(webRoot, decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname)));
        if (!file.startsWith(webRoot) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            res.writeHead(404);
            res.end();
            return;
        }
        res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
        fs.createReadStream(file).pipe(res);
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Waits until fn(arg) is true in the page. Playwright's waitForFunction
// evaluates a string, which the page's Content-Security-Policy forbids.
async function waitFor(page, fn, arg, timeout = 120000) {
    const end = Date.now() + timeout;
    while (!(await page.evaluate(fn, arg))) {
        if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
        await new Promise((r) => setTimeout(r, 50));
    }
}

function launch() {
    return chromium.launch({
        executablePath: process.env.TALVERNO_CHROMIUM || '/usr/bin/chromium',
        args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
    });
}

// Chromium and the server for one test file's tests: started before them,
// ended after them (env.browser, env.server).
function session(test) {
    const env = {};
    test.before(async () => {
        env.browser = await launch();
        env.server = await serve();
    });
    test.after(async () => {
        if (env.browser) await env.browser.close();
        if (env.server) await new Promise((resolve) => env.server.close(resolve));
    });
    return env;
}

module.exports = { webRoot, serve, waitFor, launch, session };
