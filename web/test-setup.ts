import "@testing-library/jest-dom/vitest";
import { configure } from "@testing-library/react";

// A loaded machine (CI on two cores) can take longer than the library's one
// second for a screen to settle: the find and wait queries wait up to fifteen,
// a guard against a hang, never the thing a test checks.
configure({ asyncUtilTimeout: 15_000 });
