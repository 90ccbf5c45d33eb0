// A smart card through Debian's chromium: SoftHSM2 stands in for the card, registered in the
// user's NSS database the way Chromium's own instructions say (modutil, no flags). The page asks
// for consent, chooses the card's certificate, and signs; the PIN is typed into the host's prompt
// on a private X server, and openssl verifies the signature.

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {readFileSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {startServer} from '../../../browser/demo/serve.mjs';
import {connect, run, within} from '../support/pages.mjs';
import {launchChromium, makeWorld, startDisplay, tearDown, verifySignature} from
    '../support/world.mjs';

const kLabel = 'Browser Card';
const kPin = '357911';

describe('Chromium with a smart card', {timeout: 180000}, () => {
    let world, display, server, context;

    before(async () => {
        world = makeWorld();
        display = await startDisplay();
        const card = join(world.work, 'card');
        execFileSync('bash', [process.env.TESSORA_MAKE_CARD, card, kLabel, kPin, 'Card Signer',
                              '4660'], {stdio: 'ignore'});
        const library = readFileSync(join(card, 'library'), 'utf8').trim();
        world.env.SOFTHSM2_CONF = join(card, 'softhsm2.conf');
        execFileSync('modutil', ['-dbdir', `sql:${join(world.home, '.pki', 'nssdb')}`, '-add',
                                 'My Card', '-libfile', library, '-force'],
                     {env: world.env, stdio: 'ignore'});
        world.cardDer = join(card, 'card.der');
        // The host shows its PIN prompt on the private display.
        Object.assign(world.env, {DISPLAY: display.name, NO_AT_BRIDGE: '1',
                                  GSETTINGS_BACKEND: 'memory'});

        server = await startServer({host: '127.0.0.1'});
        context = await launchChromium(world);
    });

    after(async () => {
        await tearDown(world, context, server);
        display?.close();
    });

    test('consent, the card chosen without a PIN, one PIN typed, a signature openssl verifies',
         async () => {
        const page = await context.newPage();
        await page.goto(`http://127.0.0.1:${server.port}/demo/`);
        const consent = context.waitForEvent('page', {
            predicate: (p) => p.url().includes('/consent.html'),
        });
        const connected = connect(page);
        await (await consent).click('#once');
        assert.equal((await within(15000, connected, 'connect')).value, '3.4.0.3');

        assert.deepEqual(await run(page, 'selectCertificate', {serial: '1234'}), {value: true});
        assert.deepEqual(await run(page, 'getSignCertInfo', 'CSPName'), {value: kLabel});

        const text = 'Pay 100 € with the card';
        const signed = run(page, 'signMsgPKCS7', text, 'SHA-256', true);
        // The person: the prompt names the card; the PIN is typed.
        await display.waitForWindow('PIN Required');
        display.type(kPin);
        const result = await within(30000, signed, 'signature');
        assert.equal(typeof result.value, 'string', JSON.stringify(result));
        assert.equal(verifySignature(world, result.value, undefined, world.cardDer), text);
        await page.close();
    });
});
