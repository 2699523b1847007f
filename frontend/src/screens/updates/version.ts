// The version of this desktop client; kept equal to the program's version by a test.
export const CLIENT_VERSION = "0.1.8";
