// Secret-shaped tokens never reach the screen or a model from the front end.
// This is the twin of the native redaction rule, with one intended
// difference: letters, digits and the word boundary are ASCII here, while the
// native rule counts word characters of every script.

// Lead: a terminal colour escape (kept in the output), or a word boundary.
// Token: OpenAI-style secret keys, NVIDIA API keys, the four GitHub token
// kinds (user-to-server, personal, server-to-server, OAuth) and GitHub's
// fine-grained personal tokens, each followed by at least 12 characters.
const SECRET =
  /(?:(\x1b\[[0-9;]*m)|\b)(sk-[A-Za-z0-9_-]{12,}|nvapi-[A-Za-z0-9_-]{12,}|gh[upso]_[A-Za-z0-9_]{12,}|github_pat_[A-Za-z0-9_]{12,})/g;

export const REDACTED = "[REDACTED]";

export function redactSecrets(text: string): string {
  return text.replace(SECRET, (match: string, escape: string | undefined, token: string) => {
    // A secret-key-shaped word without any digit is ordinary prose
    // ("sk-learn-style-names"), not a key.
    if (token.startsWith("sk-") && !/[0-9]/.test(token)) return match;
    return (escape ?? "") + REDACTED;
  });
}
