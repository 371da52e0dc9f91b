# Install rules of the Windows build (filled in with the DLL).
