// What the person sees of the site that asks, in Debian's chromium: the host's certificate chooser
// and its PIN prompt (the NSS database's password) name the page's origin, read through the
// accessibility tree of a private display; a page cannot put another origin there; and a call
// whose timeout runs out closes the chooser and ends the host.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {startServer} from '../../../browser/demo/serve.mjs';
import {connect, run, within} from '../support/pages.mjs';
import {hostPids, launchChromium, makeWorld, startDisplay, tearDown, verifySignature, waitFor} from
    '../support/world.mjs';

const kPassword = 'db-secret-7';
const kChooser = 'Tessora Security';

describe('Chromium: the requesting site in the host\'s windows', {timeout: 240000}, () => {
    let world, display, server, context, worker, origin;

    before(async () => {
        world = makeWorld({password: kPassword});
        display = await startDisplay();
        Object.assign(world.env, display.env);
        server = await startServer({host: '127.0.0.1'});
        origin = `http://127.0.0.1:${server.port}`;
        context = await launchChromium(world);
        worker = context.serviceWorkers()[0] ??
                 await context.waitForEvent('serviceworker', {timeout: 15000});
        await worker.evaluate((o) => chrome.storage.local.set({allowedOrigins: [o]}), origin);
    });

    after(async () => {
        await tearDown(world, context, server);
        display?.close();
    });

    async function openConnected() {
        const page = await context.newPage();
        await page.goto(`${origin}/demo/`);
        assert.equal((await within(15000, connect(page), 'connect')).value, '3.4.0.3');
        return page;
    }

    test('the chooser and the PIN prompt name the page\'s origin, not one the page sent',
         async () => {
        const page = await openConnected();
        // The page writes its own request, with an "origin" of its choosing, past tessora.js.
        const chosen = page.evaluate(() => new Promise((resolve) => {
            window.addEventListener('message', (event) => {
                if (event.data?.to === 'page' && event.data.id === 'forged') resolve(event.data);
            });
            window.postMessage({channel: 'tessora', to: 'extension', id: 'forged', type: 'request',
                                message: {function: 'SelectCertificate', params: ['', '', ''],
                                          randomId: 'f', origin: 'https://bank.example.com'}},
                               '*');
        }));
        await display.waitForWindow(kChooser);
        const chooser = display.windowText(kChooser);
        assert.match(chooser, new RegExp(`^label\\t${origin} is asking to use your certificate$`,
                                         'm'), chooser);
        assert.doesNotMatch(chooser, /bank\.example\.com/);
        display.key('Return');  // OK: the first row
        const reply = await within(15000, chosen, 'the chooser\'s answer');
        assert.equal(reply.message?.errorcode, 0, JSON.stringify(reply));

        const text = 'Signed after the password prompt named the site.';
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

    test('a chooser left open past the call\'s timeout ends with TIMEOUT, closes, and leaves no ' +
             'host; the next call starts a new one',
         async () => {
        const page = await openConnected();
        const started = Date.now();
        const chosen = run(page, 'selectCertificate', {timeout: 4000});
        await display.waitForWindow(kChooser);
        const result = await within(20000, chosen, 'the timed-out choice');
        assert.equal(result.error?.code, 'TIMEOUT', JSON.stringify(result));
        assert.ok(Date.now() - started >= 4000);
        await display.windowGone(kChooser);
        await waitFor(() => hostPids(world.hostPath).length === 0, {what: 'the host to end'});

        assert.deepEqual(await run(page, 'getVersion'), {value: '3.4.0.3'});
        assert.equal(hostPids(world.hostPath).length, 1);
        await page.close();
    });
});
