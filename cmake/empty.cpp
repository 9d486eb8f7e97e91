// An empty translation unit, so that a library folder without sources yet still configures.
