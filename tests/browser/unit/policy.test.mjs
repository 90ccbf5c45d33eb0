import assert from 'node:assert/strict';
import {test} from 'node:test';

import {Policy, readPolicy} from '../../../browser/extension/lib/policy.js';

test('policy entries are compared as origins; what names no origin is dropped', () => {
    const policy = new Policy({
        allowedOrigins: ['https://Sign.Example.com/', 'https://sign.example.com:443', 'not a url',
                         42, 'https://b\u00fccher.example'],
        blockedOrigins: ['http://localhost:8080/path', 'data:text/html,x'],
        allowAlways: 'no',  // only false withholds "always"
        other: true,
    });
    assert.deepEqual(policy.allowedOrigins,
                     ['https://sign.example.com', 'https://xn--bcher-kva.example']);
    assert.deepEqual(policy.blockedOrigins, ['http://localhost:8080']);
    assert.equal(policy.allowAlways, true);
    assert.equal(policy.managed, true);
    const cases = [
        ['https://sign.example.com', 'allowed'],
        ['http://localhost:8080', 'blocked'],
        ['https://sign.example.com:8443', 'ask'],
    ];
    for (const [origin, verdict] of cases) assert.equal(policy.verdict(origin), verdict, origin);
});

test('a site both allowed and blocked is blocked; "*" blocks all that is not allowed', () => {
    const policy = new Policy({allowedOrigins: ['https://a.example', 'https://b.example'],
                               blockedOrigins: ['*', 'https://b.example']});
    assert.deepEqual(['https://a.example', 'https://b.example', 'https://c.example'].map(
                         (o) => policy.verdict(o)),
                     ['allowed', 'blocked', 'blocked']);
});

test('no policy, a missing area and Firefox\'s rejection all mean nothing is managed', async () => {
    const none = [
        await readPolicy({get: async () => ({})}),
        await readPolicy(undefined),
        await readPolicy({get: async () => { throw new Error('Managed storage manifest not found'); }}),
    ];
    for (const policy of none) {
        assert.equal(policy.managed, false);
        assert.equal(policy.allowAlways, true);
        assert.equal(policy.verdict('https://a.example'), 'ask');
    }
    assert.equal((await readPolicy({get: async () => ({allowAlways: false})})).allowAlways, false);
});
