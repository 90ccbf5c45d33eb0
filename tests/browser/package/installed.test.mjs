// The Debian package as a user installs it, on this machine: `dpkg -i`, then Debian's chromium in
// a new profile has the extension (installed from the package's external-extensions file, with no
// developer mode and no extension flag) and a page signs through it; firefox-esr installs the
// add-on the package names in Firefox's enterprise policy (an unsigned one, in a profile that
// does not require signatures). `dpkg --purge` then leaves nothing behind and the administrator's
// policies file as it was.
//
// It changes the machine: ctest runs it alone under the machine lock, and it refuses to start
// while a tessora package is installed.

import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import {existsSync, mkdirSync, readFileSync, readdirSync, rmdirSync, rmSync, writeFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {chromium} from 'playwright-core';

import {startServer} from '../../../browser/demo/serve.mjs';
import {connect, run, within} from '../support/pages.mjs';
import {hostPids, kChromium, kFirefox, kFirefoxExtensionId, makeWorld, verifySignature, waitFor}
    from '../support/world.mjs';

const kHost = '/usr/bin/tessora-host';
const kPolicies = '/etc/firefox/policies/policies.json';
// An administrator's own policy, which the package must leave as it is.
const kAdminPolicies = {policies: {DisableAppUpdate: true,
                                   ExtensionSettings: {'other@example.org': {installation_mode: 'blocked'}}}};

function required(name) {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set: run this test through ctest`);
    return value;
}

function installed() {
    try {
        return execFileSync('dpkg-query', ['-W', '-f=${Status}', 'tessora']).toString()
            .includes('installed');
    } catch {
        return false;
    }
}

/** The package's files and folders, as absolute paths. */
function packagePaths(deb) {
    return execFileSync('dpkg-deb', ['-c', deb]).toString().split('\n')
        .map((line) => line.split(/\s+/)[5]?.replace(/^\./, '').replace(/\/$/, ''))
        .filter(Boolean);
}

// Installing a package needs root, as CI has; a developer's own account skips it.
const kSkip = process.getuid() !== 0 && 'installing the package needs root';

describe('the installed package', {timeout: 420000, skip: kSkip}, () => {
    const deb = readdirSync(required('TESSORA_DEB_DIR')).filter((f) => f.endsWith('.deb'))
        .map((f) => join(process.env.TESSORA_DEB_DIR, f))[0];
    const extensionId = required('TESSORA_EXTENSION_ID');
    let world, server, paths, existedBefore, policiesBefore, wrotePolicies = false;
    let ours = false;  // this test installed the package, and purges it

    before(() => {
        assert.ok(deb, 'no package built');
        assert.ok(!installed(), 'a tessora package is installed already: remove it first');
        paths = packagePaths(deb);
        existedBefore = new Set(paths.filter((p) => existsSync(p)));
        if (existsSync(kPolicies)) {
            policiesBefore = readFileSync(kPolicies, 'utf8');
        } else {
            mkdirSync(dirname(kPolicies), {recursive: true});
            policiesBefore = JSON.stringify(kAdminPolicies, null, 2);
            writeFileSync(kPolicies, policiesBefore);
            wrotePolicies = true;
        }
        ours = true;
        execFileSync('dpkg', ['-i', deb], {stdio: 'pipe'});
        world = makeWorld();
    });

    after(async () => {
        await server?.close();
        // Also after a failed or partial install; purging what is gone already is no error.
        if (ours) execFileSync('dpkg', ['--purge', 'tessora'], {stdio: 'pipe'});
        if (wrotePolicies) {
            rmSync(kPolicies, {force: true});
            for (const folder of [dirname(kPolicies), dirname(dirname(kPolicies))]) {
                try {
                    rmdirSync(folder);
                } catch {
                    // Not empty, or gone.
                }
            }
        }
        world?.cleanup();
    });

    test('Chromium installs and enables the extension in a new profile, and a page signs ' +
             'through it (verified by openssl)',
         async () => {
        const profile = join(world.work, 'chromium-profile');
        server = await startServer({host: '127.0.0.1'});
        const context = await chromium.launchPersistentContext(profile, {
            executablePath: kChromium,
            headless: true,
            timeout: 30000,
            env: world.env,
            args: ['--no-sandbox'],  // CI runs as root
            // Playwright's own defaults would switch extensions off; nothing is added instead.
            ignoreDefaultArgs: ['--disable-extensions', '--disable-default-apps',
                                '--disable-component-extensions-with-background-pages'],
        });
        try {
            context.setDefaultTimeout(20000);
            const worker = context.serviceWorkers().find((w) => w.url().includes(extensionId)) ??
                await context.waitForEvent('serviceworker', {
                    predicate: (w) => w.url().includes(extensionId), timeout: 60000});
            assert.ok(worker);

            const page = await context.newPage();
            await page.goto(`http://127.0.0.1:${server.port}/demo/`);
            const consent = context.waitForEvent('page', {
                predicate: (p) => p.url().includes('/consent.html'), timeout: 20000});
            const connected = connect(page, 20000);
            await (await consent).click('#always');
            assert.equal((await within(20000, connected, 'connect')).value, '3.4.0.3');
            assert.deepEqual(await run(page, 'selectCertificate', {subject: 'Alice Signer'}),
                             {value: true});
            const text = 'Signed through the installed package, 签名.';
            const signed = await run(page, 'signMsgPKCS7', text, 'SHA-256', true);
            assert.equal(verifySignature(world, signed.value), text);
            // The browser started the packaged host.
            assert.ok(hostPids(kHost).length >= 1);
        } finally {
            await context.close();
        }
        await waitFor(() => hostPids(kHost).length === 0, {what: 'the host to end'});

        // Installed from the external-extensions file (location 2, "external preferences"),
        // enabled, and developer mode never switched on.
        const preferences = JSON.parse(readFileSync(join(profile, 'Default', 'Preferences'), 'utf8'));
        const settings = preferences.extensions?.settings?.[extensionId];
        assert.ok(settings, 'the extension is not in the profile');
        assert.equal(settings.location, 2);
        assert.deepEqual(settings.disable_reasons ?? [], []);
        assert.notEqual(preferences.extensions?.ui?.developer_mode, true);
    });

    test('firefox-esr installs the add-on named in the enterprise policy, next to the ' +
             'administrator\'s own entries',
         async () => {
        const policies = JSON.parse(readFileSync(kPolicies, 'utf8'));
        assert.equal(policies.policies.DisableAppUpdate, true);
        assert.deepEqual(policies.policies.ExtensionSettings['other@example.org'],
                         {installation_mode: 'blocked'});
        assert.deepEqual(policies.policies.ExtensionSettings[kFirefoxExtensionId], {
            installation_mode: 'normal_installed',
            install_url: 'file:///usr/share/tessora/tessora.xpi',
        });

        // The test's add-on is unsigned: this profile alone does not require signatures.
        const profile = join(world.work, 'firefox-profile');
        mkdirSync(profile, {recursive: true});
        writeFileSync(join(profile, 'user.js'),
                      'user_pref("xpinstall.signatures.required", false);\n');
        const firefox = spawn(kFirefox, ['--headless', '--no-remote', '--profile', profile,
                                         'about:blank'],
                              {env: world.env, stdio: 'ignore'});
        try {
            const addon = await waitFor(() => {
                try {
                    const state = JSON.parse(readFileSync(join(profile, 'extensions.json'), 'utf8'));
                    return state.addons.find((a) => a.id === kFirefoxExtensionId && a.active);
                } catch {
                    return null;  // not written yet
                }
            }, {timeout: 90000, interval: 500, what: 'the add-on in extensions.json'});
            assert.equal(addon.installTelemetryInfo?.source, 'enterprise-policy');
            assert.equal(addon.sourceURI, 'file:///usr/share/tessora/tessora.xpi');
            assert.equal(addon.userDisabled, false);
        } finally {
            firefox.kill();
            await new Promise((resolve) => firefox.once('exit', resolve));
        }
    });

    test('purge leaves no file behind and the administrator\'s policies as they were', () => {
        execFileSync('dpkg', ['--purge', 'tessora'], {stdio: 'pipe'});
        const left = paths.filter((p) => !existedBefore.has(p) && existsSync(p));
        assert.deepEqual(left, []);
        assert.deepEqual(JSON.parse(readFileSync(kPolicies, 'utf8')), JSON.parse(policiesBefore));
    });
});
