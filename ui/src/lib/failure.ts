/**
 * A failure as a person reads it: a sentence of Pellistan's own, and, when the
 * failure came as a technical text (the browser's, a socket's, SQLite's or an
 * error chain of the program's), that text to show under "Details".
 */
export interface FailureWords {
  text: string
  details?: string
}

/** What the browser says when a request never got an answer. */
const browserFailure = /^(failed to fetch|networkerror when attempting to fetch resource\.?|load failed|network ?error|the network connection was lost\.?)$/i

/** Marks of a technical text wherever they stand in it. */
const technicalMark =
  /\b(E(?:CONNREFUSED|CONNRESET|CONNABORTED|HOSTUNREACH|NETUNREACH|TIMEDOUT|PIPE|NOTFOUND|AI_AGAIN|AI_NONAME|ADDRINUSE|ACCES|NOENT))\b|getaddrinfo|WebSocket Error|socket hang up|SQLite said|\bsqlite3?_|\berrno\b/i

export const unreachedText = 'That didn’t reach Pellistan. Try again in a moment.'
export const unwordedText = 'That didn’t work. Try again; if it keeps happening, save a problem report (Settings, This computer).'

/** The sentence above the WhatsApp link's own last error when that error is a technical text. */
export const linkTroubleText = 'The link’s last try to reach WhatsApp failed.'

/** Whether a text is technical rather than a sentence for a person. */
function technical(text: string): boolean {
  return technicalMark.test(text) || errorChain(text)
}

/**
 * An error chain of the program's ("open x: cause"): it begins in lower case,
 * where the program's sentences begin with a capital, a digit or a quote mark.
 */
function errorChain(text: string): boolean {
  return /^[a-z]/.test(text)
}

/**
 * The words to show for a failure's text (see FailureWords); a technical text
 * as a whole reads as `unworded`.
 */
export function failureWords(raw: string, unworded = unwordedText): FailureWords {
  const text = raw.trim()
  if (text === '') return { text: unworded }
  if (browserFailure.test(text)) return { text: unreachedText, details: text }
  if (!errorChain(text)) {
    // A sentence of the program's own that names a technical cause after a
    // colon: the sentence stays, the cause goes under Details.
    const colon = /^(.+?):\s+(.+)$/s.exec(text)
    const cause = colon?.[2] ?? ''
    if (colon && (technicalMark.test(cause) || (errorChain(cause) && cause.includes(': ')))) {
      return { text: colon[1]!.replace(/[.\s]*$/, '') + '.', details: cause }
    }
  }
  if (technical(text)) return { text: unworded, details: text }
  return { text }
}

/** Words with their technical text, when there is one. */
export function withDetails(text: string, details?: string): FailureWords {
  return details ? { text, details } : { text }
}

/**
 * A sentence about a failure that names its cause: "<words of the cause>"
 * after `lead` when the cause is a sentence of Pellistan's, else the
 * sentence "<failed>." with the cause under Details.
 */
export function failedBecause(failed: string, cause: string, lead: string): FailureWords {
  const w = failureWords(cause)
  return w.details ? { text: `${failed}.`, details: w.details } : { text: lead + w.text }
}
