// The program's version, read from package.json when the front end is built
// (package.json's version is kept equal to the native project's).

import { version } from "../package.json";

export const APP_VERSION: string = version;
