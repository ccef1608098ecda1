window.__nyraShell = { transport: "stand-in" };
