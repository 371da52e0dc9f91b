// The shared library's own translation unit; its code comes from the
// subsystem archives linked into it.
