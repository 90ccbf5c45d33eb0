// The administrator's policy in Debian's chromium: a managed policy file for the extension
// (the "3rdparty" policy Chromium reads from /etc/chromium/policies/managed/) allows one site
// without a question, blocks another, and withholds "Always allow" from a third; the options page
// shows it read-only.
//
// It changes the machine: ctest runs it alone under the machine lock, and the file (named for
// this test) is removed afterwards, with the folders the test made.

import assert from 'node:assert/strict';
import {existsSync, mkdirSync, readdirSync, rmdirSync, rmSync, writeFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {startServer} from '../../../browser/demo/serve.mjs';
import {connect, within} from '../support/pages.mjs';
import {kExtensionId, launchChromium, makeWorld, tearDown} from '../support/world.mjs';

const kPolicyDir = '/etc/chromium/policies/managed';
const kPolicyFile = join(kPolicyDir, 'tessora-test-policy.json');

// The folders the test makes, deepest first, so that cleaning up removes only what it added.
const made = [];
function makeFolders(dir) {
    if (existsSync(dir)) return;
    makeFolders(dirname(dir));
    mkdirSync(dir);
    made.unshift(dir);
}
function removePolicy() {
    rmSync(kPolicyFile, {force: true});
    for (const dir of made.splice(0)) {
        if (existsSync(dir) && readdirSync(dir).length === 0) rmdirSync(dir);
    }
}
process.on('exit', removePolicy);

const skip = process.getuid() === 0 ? false : 'writing Chromium\'s policy folder needs root';

describe('Chromium: the administrator\'s policy', {timeout: 240000, skip}, () => {
    let world, allowedServer, blockedServer, context;
    let allowed, blocked, asked;  // three origins

    before(async () => {
        world = makeWorld();
        allowedServer = await startServer({host: '127.0.0.1'});
        blockedServer = await startServer({host: '127.0.0.1'});
        allowed = `http://127.0.0.1:${allowedServer.port}`;
        blocked = `http://127.0.0.1:${blockedServer.port}`;
        asked = `http://localhost:${allowedServer.port}`;
        makeFolders(kPolicyDir);
        writeFileSync(kPolicyFile, JSON.stringify({
            '3rdparty': {extensions: {[kExtensionId]: {
                allowedOrigins: [allowed],
                blockedOrigins: [blocked],
                allowAlways: false,
            }}},
        }, null, 2));
        context = await launchChromium(world);
    });

    after(async () => {
        await tearDown(world, context, allowedServer, blockedServer);
        removePolicy();
    });

    const consentWindows = () => context.pages().filter((p) => p.url().includes('/consent.html'));

    async function open(origin) {
        const page = await context.newPage();
        await page.goto(`${origin}/demo/`);
        return page;
    }

    test('an allowed site connects without a question and a blocked one is refused at once',
         async () => {
        const page = await open(allowed);
        assert.equal((await within(15000, connect(page), 'allowed connect')).value, '3.4.0.3');
        const refused = await open(blocked);
        const result = await within(15000, connect(refused), 'blocked connect');
        assert.equal(result.error?.code, 'BLOCKED_BY_POLICY');
        assert.match(result.error.message, new RegExp(blocked));
        assert.deepEqual(consentWindows(), []);
        await page.close();
        await refused.close();
    });

    test('the question about any other site offers no "Always allow"', async () => {
        const page = await open(asked);
        const consent = context.waitForEvent('page', {
            predicate: (p) => p.url().includes('/consent.html'),
        });
        const connected = connect(page);
        const window = await consent;
        await window.locator('#once:enabled').waitFor();
        assert.equal(await window.isVisible('#always'), false);
        assert.equal(await window.isVisible('#deny'), true);
        await window.click('#once');
        assert.equal((await within(15000, connected, 'connect')).value, '3.4.0.3');
        await page.close();
    });

    test('the options page shows the policy, read-only', async () => {
        const page = await context.newPage();
        await page.goto(`chrome-extension://${kExtensionId}/options.html`);
        await page.locator('#policy').waitFor();
        assert.equal(await page.textContent('#policy-allowed'), allowed);
        assert.equal(await page.textContent('#policy-blocked'), blocked);
        assert.equal(await page.textContent('#policy-always'), 'no');
        assert.equal(await page.locator('#policy button, #policy input').count(), 0);
        await page.close();
    });
});
