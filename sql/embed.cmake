# Writes the table scripts into a header, so that brakmorctl carries them:
# the system's two tables, and the service's progress table apart, so that
# `db init` can add it to a database whose other tables exist.
file(READ ${SRC}/sqlite.sql SQLITE_SQL)
file(READ ${SRC}/progress-sqlite.sql SQLITE_PRG)
set(PG_SQL "")
set(PG_PRG "")
if(EXISTS ${SRC}/postgresql.sql)
  file(READ ${SRC}/postgresql.sql PG_SQL)
  file(READ ${SRC}/progress-postgresql.sql PG_PRG)
endif()
file(READ ${SRC}/oracle.sql ORACLE_SQL)
file(READ ${SRC}/progress-oracle.sql ORACLE_PRG)
file(WRITE ${OUT}.tmp "// Generated from sql/*.sql.\n#pragma once\n"
  "static const char kSqliteTables[] = R\"BRAKMORSQL(${SQLITE_SQL})BRAKMORSQL\";\n"
  "static const char kPostgresTables[] = R\"BRAKMORSQL(${PG_SQL})BRAKMORSQL\";\n"
  "static const char kOracleTables[] = R\"BRAKMORSQL(${ORACLE_SQL})BRAKMORSQL\";\n"
  "static const char kSqliteProgress[] = R\"BRAKMORSQL(${SQLITE_PRG})BRAKMORSQL\";\n"
  "static const char kPostgresProgress[] = R\"BRAKMORSQL(${PG_PRG})BRAKMORSQL\";\n"
  "static const char kOracleProgress[] = R\"BRAKMORSQL(${ORACLE_PRG})BRAKMORSQL\";\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
