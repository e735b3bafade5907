// The front end's one road to native commands, plus the few things every
// page shares with it: the shell flag, the optional-capability table and the
// link opener.

import type { CloudCommandName, NativeCommands } from "./commands.gen";
import { inDesktopShell, invoke, JsonText, openUrl } from "./native";

export { inDesktopShell };

/** Optional capabilities that pages consult before offering a control. */
export const Features = Object.freeze({
  localFolders: true,
  terminal: true,
  checkpoints: true,
  keychain: true,
  nvidia: true,
  usage: true,
  githubSettings: true,
  githubItems: true,
  freeOnlyToggle: true,
  createPullRequest: true,
  cloud: inDesktopShell,
});

/** Every command name of the declared interface (config/commands.json). */
export type CommandName = keyof NativeCommands;
/** A command's argument object, keyed by the table's camelCase names. */
export type CommandArgsOf<N extends CommandName> = NativeCommands[N]["args"];
/** What a command answers. */
export type CommandAnswer<N extends CommandName> = NativeCommands[N]["answer"];
/** The arguments may be left out only when the command has no required one. */
export type CommandArgsParameter<N extends CommandName> =
  Record<string, never> extends CommandArgsOf<N> ? [args?: CommandArgsOf<N>] : [args: CommandArgsOf<N>];

export type CommandArgs = Record<string, unknown>;
/** The front end's own answer to a command, typed by the same table. */
export type OverrideHandler<N extends CommandName = CommandName> = (args: CommandArgsOf<N>) => Promise<CommandAnswer<N>>;
/** Only the commands the declared table marks as the cloud workspace's may have a handler. */
export type OverrideTable = { [N in CloudCommandName]?: OverrideHandler<N> };

let overrides: OverrideTable | undefined;

/** Installs the table that answers some commands in the front end, or removes it with none. */
export function installOverrides(table?: OverrideTable | null): void {
  overrides = table ?? undefined;
}

export const DESKTOP_ONLY_MESSAGE =
  "This action needs the Quorvane desktop app. Start the desktop build with `make run` in the repository folder to work with files, the terminal and API keys.";

/** Sends one native command (or lets the installed override table answer it). */
export function CommandBridge<N extends CommandName>(name: N, ...rest: CommandArgsParameter<N>): Promise<CommandAnswer<N>> {
  const args = rest[0] as CommandArgs | undefined;
  const table = overrides;
  // Only the table's own entries count: a name like "toString" must not
  // find something the object merely inherits.
  if (table && Object.prototype.hasOwnProperty.call(table, name)) {
    const handler = table[name] as unknown as (args: CommandArgs) => Promise<CommandAnswer<N>>;
    try {
      // A handler sees values, never the wire's prewritten texts.
      const given = args ?? {};
      const values = Object.values(given).some((value) => value instanceof JsonText)
        ? Object.fromEntries(
            Object.entries(given).map(([key, value]) => [key, value instanceof JsonText ? JSON.parse(value.text) : value]),
          )
        : given;
      // A handler's own promise goes back as it is; one that throws before
      // making a promise still fails the call, never the caller's code.
      return Promise.resolve(handler(values));
    } catch (error) {
      return Promise.reject(error);
    }
  }
  if (inDesktopShell) return invoke<CommandAnswer<N>>(name, args ?? {});
  return Promise.reject(new Error(DESKTOP_ONLY_MESSAGE));
}

export const LINK_REFUSED = "Only HTTPS links and localhost previews are supported.";

/** Opens a link in the user's default browser, never inside the web view. */
export async function openExternal(url: string): Promise<void> {
  const parsed = new URL(url);
  const loopback = parsed.hostname === "127.0.0.1" || parsed.hostname === "localhost";
  if (parsed.protocol !== "https:" && !(parsed.protocol === "http:" && loopback)) {
    throw new Error(LINK_REFUSED);
  }
  if (inDesktopShell) {
    // The text as given, not the parser's normalised form; sent past the
    // override table so that nothing else can answer it.
    await openUrl(url);
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}
