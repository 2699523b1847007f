import { configure } from "@testing-library/react";

// The suite also runs beside the sanitizer builds on a loaded machine: waits end when their
// condition holds, so a generous limit costs nothing on a quiet one.
configure({ asyncUtilTimeout: 10_000 });
