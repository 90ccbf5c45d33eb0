// The requesting site in the host's windows, through Debian's firefox-esr: the page's origin is
// what the chooser names, also when the page sends an "origin" of its own, and what the PIN prompt
// (the NSS database's password) names.

import assert from 'node:assert/strict';
import {writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {startServer} from '../../../browser/demo/serve.mjs';
import {connect, run, within} from '../support/pages.mjs';
import {launchFirefox, makeWorld, registerFirefoxHost, startDisplay, tearDown, verifySignature,
        waitFor} from '../support/world.mjs';

const kChooser = 'Tessora Security';
const kPassword = 'fox-db-secret';

describe('Firefox: the requesting site in the host\'s windows', {timeout: 180000}, () => {
    let world, display, server, browser;

    before(async () => {
        world = makeWorld({password: kPassword});
        display = await startDisplay();
        Object.assign(world.env, display.env);
        // Firefox starts its children with NO_AT_BRIDGE=1, which keeps GTK windows out of the
        // accessibility tree; the manifest names a wrapper that lifts it, so the test reads the
        // chooser as a screen reader would. The host runs as itself (exec, same arguments).
        const wrapper = join(world.work, 'host-accessible.sh');
        writeFileSync(wrapper, `#!/bin/sh\nunset NO_AT_BRIDGE\nexec '${world.hostPath}' "$@"\n`,
                      {mode: 0o755});
        registerFirefoxHost(world, wrapper);
        server = await startServer({host: '127.0.0.1'});
        browser = await launchFirefox(world, join(world.work, 'firefox-profile'));
    });

    after(async () => {
        await tearDown(world, browser, server);
        display?.close();
    });

    test('the chooser and the PIN prompt name the page\'s origin, not the one the page sent',
         async () => {
        const origin = `http://localhost:${server.port}`;
        const page = await browser.newPage();
        await page.goto(`${origin}/demo/`);
        const known = await browser.pages();
        const connected = connect(page);
        const consent = await waitFor(async () => {
            for (const candidate of await browser.pages()) {
                if (known.includes(candidate)) continue;
                const href = await candidate.evaluate(() => location.href).catch(() => '');
                if (href.includes('/consent.html')) return candidate;
            }
            return null;
        }, {timeout: 15000, interval: 200, what: 'the consent window'});
        await consent.waitForSelector('#once:enabled');
        await consent.click('#once');
        assert.equal((await within(15000, connected, 'connect')).value, '3.4.0.3');

        const answer = page.evaluate(() => new Promise((resolve) => {
            window.addEventListener('message', (event) => {
                if (event.data?.to === 'page' && event.data.id === 'forged') resolve(event.data);
            });
            window.postMessage({channel: 'tessora', to: 'extension', id: 'forged', type: 'request',
                                message: {function: 'SelectCertificate', params: ['', '', ''],
                                          origin: 'https://bank.example.com'}},
                               '*');
        }));
        await display.waitForWindow(kChooser);
        const chooser = display.windowText(kChooser);
        assert.match(chooser, new RegExp(`^label\\t${origin} is asking to use your certificate$`,
                                         'm'), chooser);
        assert.doesNotMatch(chooser, /bank\.example\.com/);
        display.key('Escape');
        const reply = await within(15000, answer, 'the chooser\'s answer');
        assert.equal(reply.message?.errorcode, 0xa0071002 | 0, JSON.stringify(reply));

        assert.deepEqual(await run(page, 'selectCertificate', {subject: 'Alice Signer'}),
                         {value: true});
        const text = 'Signed in Firefox after the prompt named the site.';
        const signed = run(page, 'signMsgPKCS7', text, 'SHA-256', true);
        await display.waitForWindow('PIN Required');
        const prompt = display.windowText('PIN Required');
        assert.match(prompt, new RegExp(`^label\\t${origin} is asking to sign with the key on ` +
                                        '\u201c[^\u201d]+\u201d$', 'm'), prompt);
        display.type(kPassword);
        const result = await within(30000, signed, 'the signature');
        assert.equal(verifySignature(world, result.value), text);
        await page.close();
    });
});
