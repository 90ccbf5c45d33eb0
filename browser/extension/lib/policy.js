// What an administrator decided for this extension, through the browser's enterprise policy
// (storage.managed; the schema is managed-schema.json). Policy wins over the person's own choices:
// a blocked site is refused even if the person always allowed it, an allowed one connects without
// a question, and without "allowAlways" the person can allow a site only once.
//
// Entries are origins ("https://sign.example.com", an explicit port where it is not the default);
// blockedOrigins may hold "*": every site that allowedOrigins does not name.

export const Verdict = Object.freeze({
    kBlocked: 'blocked',
    kAllowed: 'allowed',
    kAsk: 'ask',
});

/** A normalised origin, or null for an entry that names none. */
function originOf(entry) {
    if (typeof entry !== 'string') return null;
    try {
        const origin = new URL(entry).origin;
        return origin === 'null' ? null : origin;
    } catch {
        return null;
    }
}

function originList(value) {
    if (!Array.isArray(value)) return [];
    return [...new Set(value.map(originOf).filter((o) => o !== null))].sort();
}

export class Policy {
    /** @param {object} managed what storage.managed holds (unknown members are ignored) */
    constructor(managed = {}) {
        this.allowedOrigins = originList(managed.allowedOrigins);
        const blocked = Array.isArray(managed.blockedOrigins) ? managed.blockedOrigins : [];
        this.blockEverythingElse = blocked.includes('*');
        this.blockedOrigins = originList(blocked.filter((entry) => entry !== '*'));
        this.allowAlways = managed.allowAlways !== false;
    }

    /** Whether an administrator set anything at all. */
    get managed() {
        return this.allowedOrigins.length > 0 || this.blockedOrigins.length > 0 ||
               this.blockEverythingElse || !this.allowAlways;
    }

    /** @returns {string} one of Verdict's values for `origin` */
    verdict(origin) {
        if (this.blockedOrigins.includes(origin)) return Verdict.kBlocked;
        if (this.allowedOrigins.includes(origin)) return Verdict.kAllowed;
        return this.blockEverythingElse ? Verdict.kBlocked : Verdict.kAsk;
    }
}

/**
 * Reads the policy now, so that a change made by an administrator counts from the next request.
 * @param {{get: Function}|undefined} area storage.managed
 */
export async function readPolicy(area) {
    try {
        return new Policy((await area?.get(null)) ?? {});
    } catch {
        // Firefox rejects when no policy names this extension: nothing is managed.
        return new Policy();
    }
}
