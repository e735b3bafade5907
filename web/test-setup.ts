import "@testing-library/jest-dom/vitest";
import { configure } from "@testing-library/react";

// A loaded machine (CI on two cores) can take longer than the library's one
// second for a screen to settle; the find and wait queries wait up to five.
configure({ asyncUtilTimeout: 5000 });
