-- The service's own progress table on SQLite: the proof, committed in the
-- same transaction as a record's row, that the record's row is in.  After
-- any fault the service reads it before it inserts again, so a record whose
-- row was committed is marked done and never inserted twice.  One row per
-- record whose mark may not yet be on disk; the service deletes them once
-- the marks are.  `brakmorctl db init` creates it (also in a database whose
-- other tables exist); without it the service delivers at least once.
--
-- PrgSite: the site's identity; PrgFile: the buffer file's identity;
-- PrgPos: the record's byte position; PrgDigest: the digest of its 552
-- bytes as read, which tells it from a later record in the same slot.

CREATE TABLE BrakmorProgress (
  PrgSite VARCHAR(32) NOT NULL,
  PrgFile VARCHAR(48) NOT NULL,
  PrgPos VARCHAR(20) NOT NULL,
  PrgDigest VARCHAR(16) NOT NULL,
  PrgTime TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
  PRIMARY KEY (PrgSite, PrgFile, PrgPos, PrgDigest)
);
