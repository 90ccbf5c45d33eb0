// What the end-to-end tests share: a throwaway HOME with an NSS database, the soft USB key, the
// host manifest, the demo server, and checks done with independent tools (openssl, /proc).

import {execFileSync, spawn} from 'node:child_process';
import {cpSync, mkdirSync, mkdtempSync, readdirSync, readlinkSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {fileURLToPath} from 'node:url';

import {chromium} from 'playwright-core';
import puppeteer from 'puppeteer-core';

export const kExtensionId = 'ofkngopgnahpfnggkcmklkhddcljbnkp';
export const kFirefoxExtensionId = 'host@tessora.org';
export const kHostName = 'org.tessora.host';
export const kKeySerial = '4A31000123';

export const kChromium = process.env.TESSORA_CHROMIUM ?? '/usr/lib/chromium/chromium';
export const kFirefox = process.env.TESSORA_FIREFOX ?? '/usr/lib/firefox-esr/firefox-esr';

export const repoRoot = fileURLToPath(new URL('../../..', import.meta.url));
export const extensionDir = join(repoRoot, 'browser', 'extension');

function required(name) {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set: run the browser tests through ctest`);
    return value;
}

export function hostManifest(hostPath, allowed) {
    return JSON.stringify({
        name: kHostName,
        description: 'Tessora signing host (test build)',
        path: hostPath,
        type: 'stdio',
        ...allowed,
    }, null, 2);
}

/**
 * A throwaway HOME holding the NSS database of tests/support/make-nssdb.sh (its keys protected
 * by `password`, none by default), the soft USB key with one key plugged in, and the environment for the browser.
 */
export function makeWorld({password = ''} = {}) {
    const hostPath = required('TESSORA_TEST_HOST');
    const work = mkdtempSync(join(tmpdir(), 'tessora-browser-'));
    execFileSync('bash', [required('TESSORA_MAKE_NSSDB'), work, password], {stdio: 'ignore'});
    const home = join(work, 'home');

    const libdir = required('TESSORA_TEST_LIBDIR');
    mkdirSync(libdir, {recursive: true});
    cpSync(required('TESSORA_SOFTSKF'), join(libdir, 'libVELK_UKEY_GMAPI.so'));
    const softskfState = join(work, 'softskf.state');
    writeFileSync(softskfState, `[device]\nname = TestKey\nserial = ${kKeySerial}\n`);

    const env = {
        ...process.env,
        HOME: home,
        XDG_CONFIG_HOME: join(home, '.config'),
        XDG_CACHE_HOME: join(home, '.cache'),
        LANG: 'C.UTF-8',
        SOFTSKF_STATE: softskfState,
    };
    delete env.LC_ALL;
    delete env.LC_MESSAGES;
    // No display: the host must never wait for a window nobody can see.
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    return {
        work,
        home,
        hostPath,
        env,
        caDer: join(work, 'certs', 'ca.der'),
        cleanup: () => rmSync(work, {recursive: true, force: true}),
    };
}

/**
 * A Chromium profile folder in the world whose NativeMessagingHosts (where Chromium reads
 * per-user host manifests) names the test host for the unpacked extension.
 */
export function chromiumProfile(world) {
    const profile = join(world.work, 'chromium-profile');
    mkdirSync(join(profile, 'NativeMessagingHosts'), {recursive: true});
    writeFileSync(join(profile, 'NativeMessagingHosts', `${kHostName}.json`),
                  hostManifest(world.hostPath,
                               {allowed_origins: [`chrome-extension://${kExtensionId}/`]}));
    return profile;
}

/** The pids of running processes of the executable `path` (through /proc/PID/exe). */
export function hostPids(path) {
    const pids = [];
    for (const entry of readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            if (readlinkSync(`/proc/${entry}/exe`) === path) pids.push(Number(entry));
        } catch {
            // Gone already, or not ours to read.
        }
    }
    return pids;
}

/**
 * Closes what a suite started (browser first), checks that no host outlived the browser, and
 * removes the world.
 */
export async function tearDown(world, ...resources) {
    for (const resource of resources) await resource?.close();
    if (!world) return;
    // Closing the browser closes every native port, and with it every host.
    await waitFor(() => hostPids(world.hostPath).length === 0, {what: 'hosts to end'});
    world.cleanup();
}

/** Polls `check` until it returns a truthy value; fails after `timeout` ms. */
export async function waitFor(check, {timeout = 10000, interval = 100, what = 'condition'} = {}) {
    const end = Date.now() + timeout;
    for (;;) {
        const value = await check();
        if (value) return value;
        if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
        await new Promise((resolve) => setTimeout(resolve, interval));
    }
}

/**
 * Verifies a Base64 PKCS#7 SignedData with `openssl cms -verify` against the test CA (or the
 * certificate `caDer`); returns the signed content (the attached one, or `content` for a detached
 * signature).
 */
export function verifySignature(world, base64, content, caDer = world.caDer) {
    const dir = mkdtempSync(join(world.work, 'verify-'));
    writeFileSync(join(dir, 'sig.der'), Buffer.from(base64.replace(/\s/g, ''), 'base64'));
    execFileSync('openssl', ['x509', '-inform', 'DER', '-in', caDer,
                             '-out', join(dir, 'ca.pem')]);
    const args = ['cms', '-verify', '-binary', '-inform', 'DER', '-in', join(dir, 'sig.der'),
                  '-CAfile', join(dir, 'ca.pem'), '-purpose', 'any', '-out', join(dir, 'out')];
    if (content !== undefined) {
        writeFileSync(join(dir, 'content'), content);
        args.push('-content', join(dir, 'content'));
    }
    execFileSync('openssl', args, {stdio: ['ignore', 'ignore', 'pipe']});
    return execFileSync('cat', [join(dir, 'out')]).toString('utf8');
}

/** The extension for Firefox: the same files with manifest.firefox.json as its manifest. */
export function firefoxExtension(world) {
    const dir = join(world.work, 'extension-firefox');
    cpSync(extensionDir, dir, {recursive: true});
    cpSync(join(extensionDir, 'manifest.firefox.json'), join(dir, 'manifest.json'));
    rmSync(join(dir, 'manifest.firefox.json'));
    return dir;
}

/**
 * A private X server for windows the host shows (its dialog and PIN prompt), driven as a person
 * would with xdotool and read as a screen reader would, through the accessibility tree of a
 * private session bus: {name, env, waitForWindow(title), windowGone(title), windowText(title),
 * key(name), type(text), close()}. Put `env` into the browser's environment, so the host it
 * starts shows its windows there.
 */
export async function startDisplay() {
    const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten',
                                  'tcp'], {stdio: ['ignore', 'ignore', 'ignore', 'pipe']});
    const firstLine = (stream, what) => new Promise((resolve, reject) => {
        let text = '';
        const timer = setTimeout(() => reject(new Error(`${what} did not start`)), 10000);
        stream.on('data', (chunk) => {
            text += chunk;
            if (text.includes('\n')) {
                clearTimeout(timer);
                resolve(text.split('\n')[0].trim());
            }
        });
    });
    const number = await firstLine(server.stdio[3], 'Xvfb');
    const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
                      {stdio: ['ignore', 'pipe', 'ignore']});
    const busAddress = await firstLine(bus.stdout, 'dbus-daemon');
    const name = `:${number}`;
    const env = {DISPLAY: name, DBUS_SESSION_BUS_ADDRESS: busAddress, GSETTINGS_BACKEND: 'memory'};
    const xdotool = (...args) => execFileSync('xdotool', args, {env: {...process.env, ...env},
                                                             stdio: ['ignore', 'pipe', 'ignore']})
                                     .toString();
    const search = (title) => {
        try {
            return xdotool('search', '--onlyvisible', '--name', `^${title}$`).trim();
        } catch {
            return '';  // xdotool answers 1 while there is none
        }
    };
    return {
        name,
        env,
        waitForWindow: (title) => waitFor(() => search(title),
                                          {timeout: 20000, what: `the window "${title}"`}),
        windowGone: (title) => waitFor(() => search(title) === '',
                                       {timeout: 20000, what: `the window "${title}" to close`}),
        windowText: (title) => execFileSync(
            join(repoRoot, 'tests', 'support', 'window-text.py'), [title, '20'],
            {env: {...process.env, ...env}, timeout: 30000, stdio: ['ignore', 'pipe', 'inherit']})
                                 .toString(),
        key: (keyName) => xdotool('key', keyName),
        type: (text) => {
            xdotool('type', '--delay', '30', text);
            xdotool('key', 'Return');
        },
        close: () => {
            bus.kill();
            server.kill();
        },
    };
}

/**
 * Chromium, headless, on the world's profile (chromiumProfile) with the unpacked extension;
 * `args` adds switches.
 */
export async function launchChromium(world, args = []) {
    const context = await chromium.launchPersistentContext(chromiumProfile(world), {
        executablePath: kChromium,
        headless: true,  // the new headless mode, which runs extensions
        timeout: 30000,
        env: world.env,
        args: ['--no-sandbox',  // CI runs as root
               `--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`,
               ...args],
    });
    context.setDefaultTimeout(15000);
    return context;
}

/** Registers `hostPath` for the Firefox add-on in the world's ~/.mozilla/native-messaging-hosts. */
export function registerFirefoxHost(world, hostPath = world.hostPath) {
    const hosts = join(world.home, '.mozilla', 'native-messaging-hosts');
    mkdirSync(hosts, {recursive: true});
    writeFileSync(join(hosts, `${kHostName}.json`),
                  hostManifest(hostPath, {allowed_extensions: [kFirefoxExtensionId]}));
}

/** Firefox, headless, on the profile folder `profile`, with the add-on installed. */
export async function launchFirefox(world, profile) {
    mkdirSync(profile, {recursive: true});
    const browser = await puppeteer.launch({
        browser: 'firefox',
        executablePath: kFirefox,
        headless: true,
        userDataDir: profile,
        env: world.env,
        timeout: 30000,
        protocolTimeout: 30000,
    });
    const id = await browser.installExtension(firefoxExtension(world));
    if (id !== kFirefoxExtensionId) throw new Error(`the add-on installed as ${id}`);
    return browser;
}
