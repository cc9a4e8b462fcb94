// The precompiled headers' host: it compiles them once for the targets that
// reuse them, and has no code of its own.
