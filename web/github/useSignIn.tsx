// The repositories page's sign-in to GitHub: in the browser, or by a device
// code whose dialog the page shows while GitHub is polled at its pace. The
// flow's phase and words live in the page's state (`page-flow.ts`); this
// drives it.

import { useCallback, useEffect } from "react";
import { CommandBridge } from "../core/bridge";
import { openLink } from "../kit/kit";
import { useApp, useAppStore } from "../kit/useApp";
import type { PageAction, PageFlow } from "./page-flow";
import { devicePollSeconds, DEVICE_POLL_CEILING_S, DEVICE_SLOW_DOWN_S } from "./repositories";

export const BROWSER_SIGN_IN = "Complete sign-in in your browser. The local callback closes after connecting.";

/** Answers the page's connect; also takes a sign-in the sign-in screen handed over. */
export function useSignIn(
  code: PageFlow["code"],
  dispatch: (action: PageAction) => void,
  refetchRepositories: () => Promise<unknown>,
): (onlyThisSession: boolean) => Promise<void> {
  const store = useAppStore();
  const githubConnect = useApp((state) => state.githubConnect);

  // Once connected, what the sign-in changes is read again.
  const afterConnect = useCallback(async () => {
    await store.getState().refreshModels();
    await store.getState().refreshAccount();
    await refetchRepositories();
  }, [store, refetchRepositories]);

  const connect = useCallback(
    async (onlyThisSession: boolean) => {
      const state = store.getState();
      if (state.settings.githubClientId === "" || state.settings.githubAppSlug === "") {
        state.set({
          page: "settings",
          notice: "Open the GitHub settings category to configure your registered GitHub App.",
        });
        return;
      }
      const browser = state.settings.githubAuthMode !== "device";
      dispatch(browser ? { type: "connect", status: BROWSER_SIGN_IN } : { type: "connect" });
      try {
        if (browser) {
          await CommandBridge("github_oauth_connect", { sessionOnly: onlyThisSession });
          dispatch({ type: "status", text: "Connected to GitHub." });
          await afterConnect();
        } else {
          dispatch({ type: "code", code: await CommandBridge("github_device_start", { sessionOnly: onlyThisSession }) });
        }
      } catch (error) {
        store.getState().report(error);
      } finally {
        dispatch({ type: "settle" });
      }
    },
    [store, dispatch, afterConnect],
  );

  // A sign-in the sign-in screen handed over, with the choice made there.
  useEffect(() => {
    if (!githubConnect) return;
    const flag = githubConnect.sessionOnly;
    store.getState().set({ githubConnect: undefined });
    void Promise.resolve().then(() => {
      dispatch({ type: "sessionOnly", value: flag });
      return connect(flag);
    });
  }, [githubConnect, connect, dispatch, store]);

  // A new code's page opens once, while the page that asked for it is shown.
  useEffect(() => {
    if (code) openLink(code.verification_uri, store);
  }, [code, store]);

  // The device flow's polling, for as long as its code is held and the page shown.
  useEffect(() => {
    if (!code) return;
    let live = true;
    let seconds = devicePollSeconds(code);
    let timer: ReturnType<typeof setTimeout>;
    const poll = async () => {
      try {
        const answer = await CommandBridge("github_device_poll");
        if (!live) return;
        const text = typeof answer?.status === "string" ? answer.status : "";
        dispatch({ type: "status", text: text.replaceAll("_", " ") });
        if (text === "connected") {
          dispatch({ type: "end" });
          await afterConnect();
          return;
        }
        if (text === "expired_token" || text === "access_denied") {
          dispatch({ type: "end" });
          return;
        }
        // GitHub asks for a longer pause and keeps to it from then on.
        if (text === "slow_down") seconds = Math.min(DEVICE_POLL_CEILING_S, seconds + DEVICE_SLOW_DOWN_S);
        timer = setTimeout(() => void poll(), seconds * 1000);
      } catch (error) {
        if (!live) return;
        store.getState().report(error);
        dispatch({ type: "end" });
      }
    };
    timer = setTimeout(() => void poll(), seconds * 1000);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [code, store, dispatch, afterConnect]);

  return connect;
}
