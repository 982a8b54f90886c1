#pragma once
// Texts of a megabyte read on a thread of its own: a thread gets an ordinary
// stack, where a reader that recursed once per character would run out.
#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace kh_test {

// f(case.first) for every case, worked out on one new thread, then checked
// against case.second.
template <class Caso, class F>
void casos_en_un_hilo(const std::vector<Caso>& casos, F f) {
  std::vector<decltype(f(casos.front().first))> vistos;
  std::thread hilo([&] {
    for (const auto& c : casos) vistos.push_back(f(c.first));
  });
  hilo.join();
  ASSERT_EQ(vistos.size(), casos.size());
  for (std::size_t i = 0; i < casos.size(); ++i) EXPECT_EQ(vistos[i], casos[i].second) << "caso " << i;
}

}  // namespace kh_test
