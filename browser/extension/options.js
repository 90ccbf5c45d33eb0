// The options page: lists the always-allowed origins and revokes them. Revoking ends the signing
// sessions those sites have open (the background watches the stored list). Below, read-only, what
// the administrator's policy sets.

import {ConsentStore, kAllowedOriginsKey} from './lib/consent.js';
import {readPolicy} from './lib/policy.js';

const api = globalThis.browser ?? globalThis.chrome;
const store = new ConsentStore(api.storage.local);

async function render() {
    const origins = await store.list();
    const body = document.getElementById('origins');
    body.replaceChildren(...origins.map((origin) => {
        const row = document.createElement('tr');
        const name = document.createElement('td');
        name.textContent = origin;
        name.className = 'origin-name';
        const action = document.createElement('td');
        const revoke = document.createElement('button');
        revoke.textContent = 'Revoke';
        revoke.dataset.origin = origin;
        revoke.addEventListener('click', () => store.revoke(origin));
        action.append(revoke);
        row.append(name, action);
        return row;
    }));
    document.getElementById('empty').hidden = origins.length !== 0;
}

async function renderPolicy() {
    const policy = await readPolicy(api.storage.managed);
    document.getElementById('policy').hidden = !policy.managed;
    const list = (origins, rest) => [...origins, ...rest].join('\n') || 'none';
    document.getElementById('policy-allowed').textContent = list(policy.allowedOrigins, []);
    document.getElementById('policy-blocked').textContent =
        list(policy.blockedOrigins, policy.blockEverythingElse ? ['every other site'] : []);
    document.getElementById('policy-always').textContent = policy.allowAlways ? 'yes' : 'no';
}

api.storage.onChanged.addListener((changes, area) => {
    if (area === 'local' && changes[kAllowedOriginsKey]) render();
    if (area === 'managed') renderPolicy();
});
render();
renderPolicy();
