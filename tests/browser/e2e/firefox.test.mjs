// End to end in Debian's firefox-esr, headless, over WebDriver BiDi (no geckodriver): the
// extension installed as a temporary add-on, the host manifest in the throwaway HOME's
// ~/.mozilla/native-messaging-hosts/.

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {mkdirSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {startServer} from '../../../browser/demo/serve.mjs';
import {connect, run, within} from '../support/pages.mjs';
import {hostPids, launchFirefox, makeWorld, registerFirefoxHost, tearDown, verifySignature,
        waitFor} from '../support/world.mjs';

describe('Firefox', {timeout: 180000}, () => {
    let world, server, insecureServer, browser;

    before(async () => {
        world = makeWorld();
        registerFirefoxHost(world);
        server = await startServer({host: '127.0.0.1'});
        insecureServer = await startServer({host: '127.0.0.2'});
        // Firefox's own store: a certificate the person imported into this Firefox profile, in
        // neither ~/.pki/nssdb nor any other profile. The host finds the profile through the
        // Firefox that started it.
        const profile = join(world.work, 'firefox-profile');
        mkdirSync(profile, {recursive: true});
        execFileSync('bash', ['-c', `set -e; cd "${world.work}"
            certutil -N -d "sql:${profile}" --empty-password
            openssl req -x509 -newkey rsa:2048 -nodes -keyout fox.key -out fox.pem -days 30 \\
              -subj '/C=CN/O=Fox Org/CN=Fox Signer' -set_serial 0x4F58 \\
              -addext keyUsage=critical,digitalSignature
            openssl pkcs12 -export -inkey fox.key -in fox.pem -name fox -passout pass:p12 \\
              -out fox.p12
            pk12util -i fox.p12 -d "sql:${profile}" -W p12
            openssl x509 -in fox.pem -outform DER -out fox.der`], {stdio: 'ignore'});
        world.foxDer = join(world.work, 'fox.der');
        browser = await launchFirefox(world, profile);
    });

    after(() => tearDown(world, browser, server, insecureServer));

    async function open(url) {
        const page = await browser.newPage();
        await page.goto(url);
        return page;
    }

    // The consent window: WebDriver BiDi may report an extension page's URL as about:blank, so
    // ask each new page where it is.
    async function consentWindow(known) {
        return waitFor(async () => {
            for (const page of await browser.pages()) {
                if (known.includes(page)) continue;
                const href = await page.evaluate(() => location.href).catch(() => '');
                if (href.includes('/consent.html')) return page;
            }
            return null;
        }, {timeout: 15000, interval: 200, what: 'the consent window'});
    }

    // The demo page on localhost, connected after the person allowed it once.
    async function openAllowedOnce() {
        const page = await open(`http://localhost:${server.port}/demo/`);
        const known = await browser.pages();
        const connected = connect(page);
        const consent = await consentWindow(known);
        await consent.waitForSelector('#once:enabled');
        await consent.click('#once');
        assert.equal((await within(15000, connected, 'connect')).value, '3.4.0.3');
        return page;
    }

    test('refuses a plain http page that is not local', async () => {
        const page = await open(`http://127.0.0.2:${insecureServer.port}/demo/`);
        const result = await within(10000, connect(page), 'connect on 127.0.0.2');
        assert.equal(result.error?.code, 'INSECURE_ORIGIN');
        await page.close();
    });

    test('after consent the page signs (verified by openssl) and gets error codes with their ' +
             'descriptions; closing the tab ends the host',
         async () => {
        const page = await openAllowedOnce();

        const notReady = await run(page, 'signMsgPKCS7', 'text', 'SHA-256', true);
        assert.equal(notReady.error?.code, 'HOST_ERROR');
        assert.equal(notReady.error.hex, '0xa0072001');
        assert.equal(notReady.error.errorcode, -1610145791);
        assert.match(notReady.error.message, /Certificate is not ready/);

        assert.deepEqual(await run(page, 'selectCertificate', {subject: 'Alice Signer'}),
                         {value: true});
        const text = 'Firefox signs this: 签名.';
        const signed = await run(page, 'signMsgPKCS7', text, 'SHA-256', true);
        assert.equal(verifySignature(world, signed.value), text);
        assert.equal(hostPids(world.hostPath).length, 1);

        await page.close();
        await waitFor(() => hostPids(world.hostPath).length === 0, {what: 'the tab\'s host to end'});
    });

    test('a certificate of the Firefox profile\'s own store is chosen and signs', async () => {
        const page = await openAllowedOnce();
        assert.deepEqual(await run(page, 'selectCertificate', {serial: '4F58'}), {value: true});
        assert.deepEqual(await run(page, 'getSignCertInfo', 'SubjectCN'), {value: 'Fox Signer'});
        const text = 'Signed with the certificate Firefox keeps.';
        const signed = await run(page, 'signMsgPKCS7', text, 'SHA-256', false);
        assert.equal(verifySignature(world, signed.value, text, world.foxDer), text);
        await page.close();
    });
});
