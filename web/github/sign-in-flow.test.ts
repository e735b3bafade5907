import { READY, screenFlow, type ScreenAction } from "./sign-in-flow";

describe("the sign-in screen", () => {
  test.each<[string, ScreenAction[], typeof READY]>([
    ["a sign-in that fails", [{ type: "signIn" }, { type: "finish", failure: "Denied." }], { phase: "ready", failure: "Denied." }],
    ["a new attempt clears the failure", [{ type: "signIn" }, { type: "finish", failure: "Denied." }, { type: "signOut" }], { phase: "signingOut", failure: "" }],
    ["a failed cancel beside the wait", [{ type: "signIn" }, { type: "fail", failure: "No." }], { phase: "signingIn", failure: "No." }],
    ["a failed cancel stays after a sign-in that ends well", [{ type: "signIn" }, { type: "fail", failure: "No." }, { type: "finish" }], { phase: "ready", failure: "No." }],
    ["a sign-out while signing in", [{ type: "signIn" }, { type: "signOut" }], { phase: "signingIn", failure: "" }],
  ])("%s", (_, actions, expected) => {
    expect(actions.reduce(screenFlow, READY)).toEqual(expected);
  });
});
