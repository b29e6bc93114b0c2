-- The two tables of a Brakmor site on Oracle.  `brakmorctl db init` runs
-- this script (one statement at a time); the service itself never creates
-- or alters a table.
--
-- Dates are DATE columns (to the second) in the server's time.  RcvMdt is
-- set by the table at insert.  There is no unique key on (RcvMdt, RcvLfn):
-- every pass over a buffer file numbers from 1, so two passes in one second
-- repeat pairs, and each such insert must still succeed.

CREATE TABLE Quz570Rcv (
  RcvMdt DATE DEFAULT sysdate NOT NULL,
  RcvLfn NUMBER(10),
  RcvDta VARCHAR2(512),
  RcvEsb VARCHAR2(8)
);
CREATE INDEX Quz570Rcv_RcvMdt ON Quz570Rcv (RcvMdt, RcvLfn);

CREATE TABLE Quz571Rvs (
  RvsMdt DATE,
  RvsMzt DATE,
  RvsLfn NUMBER(10),
  RvsVkz VARCHAR2(3),
  RvsVdt DATE,
  RvsDta VARCHAR2(512),
  RvsEsb VARCHAR2(8)
);
CREATE INDEX Quz571Rvs_RvsMzt ON Quz571Rvs (RvsMzt);
