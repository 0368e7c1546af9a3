// Shared fixture pieces for the appliance data tests: a fresh database file
// in a temporary directory, and SQL helpers for reading rows back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appliance/data/database.h"
#include "base/sqlite.h"
#include "support/run_binary.h"

namespace varnholt::appliance::testing {

class DatabaseTest : public ::testing::Test {
 protected:
  DatabaseTest() : database_((dir_ / "data" / "appliance.db").string(), 2000) {}

  std::string path() const { return database_.database_path(); }

  // Runs one statement; returns the SQLite message on failure, "" on success.
  std::string run(const std::string& sql) {
    sqlite::Connection connection = database_.connect();
    try {
      connection.execute(sql);
      return "";
    } catch (const sqlite::SqliteError& error) {
      return error.what();
    }
  }

  // First column of every row, as text.
  std::vector<std::string> column(const std::string& sql) {
    sqlite::Connection connection = database_.connect();
    sqlite::Statement query = connection.prepare(sql);
    std::vector<std::string> out;
    while (query.step()) out.push_back(query.is_null(0) ? "NULL" : query.text(0));
    return out;
  }

  std::string scalar(const std::string& sql) {
    auto values = column(sql);
    return values.empty() ? "<none>" : values.front();
  }

  varnholt::testing::TempDir dir_;
  StandaloneDatabase database_;
};

}  // namespace varnholt::appliance::testing
