#pragma once
// Cnn10, the ten-layer convolutional audio-tagging network that scores a
// two-second window of mono audio at 32 kHz for 527 sound classes. Its front
// end (the transform's kernels with their window, and the mel bank) comes from
// the weights file like every learned value; nothing of it is computed here.
//
// Tensor names follow the tensor library's conventions: "bn0.weight",
// "conv_block1.conv1.weight", "conv_block1.bn1.running_mean", "fc1.bias", ...
// plus the three fixed tensors "melW", "cr" and "ci": 51 in all.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/separacion/capas.h"
#include "audio/separacion/constantes_habla.h"
#include "audio/separacion/safetensors.h"

namespace separacion {

// The network's sizes. The defaults are those of the published weights; the
// tests build small networks with the same code.
struct DimsCnn10 {
  int64_t n_fft = 1024;  // samples per transform frame (bins = n_fft / 2 + 1)
  int64_t salto = 320;   // hop between frames
  int64_t mels = 64;
  std::array<int64_t, 4> canales{64, 128, 256, 512};
  int64_t clases = 527;
  // Samples between the starts of the windows of consecutive speech steps
  // (HABLA_PASO at HABLA_SR): windows that follow one another so share the
  // work of their common stretch (see operator()).
  int64_t paso_ventanas = static_cast<int64_t>(HABLA_PASO * HABLA_SR);
  int64_t bins() const { return n_fft / 2 + 1; }
};

class Cnn10 {
  struct Buffers;
  struct MapasLote;

 public:
  // Work arrays kept from one call to the next (some megabytes per thread,
  // and some tens for the maps of a batch's windows between blocks), so that
  // a caller running batch after batch does not allocate them anew; they go
  // when the Reserva goes. It also keeps what the last call left for the
  // next one (below). A call that finds the Reserva in use by another call
  // makes its own arrays, and neither uses nor leaves anything.
  class Reserva {
   public:
    Reserva();
    ~Reserva();
    Reserva(const Reserva&) = delete;
    Reserva& operator=(const Reserva&) = delete;

   private:
    friend class Cnn10;
    std::mutex m_;
    std::vector<std::unique_ptr<Buffers>> buffers_;
    std::unique_ptr<MapasLote> lote_;  // the maps of every window of a batch between blocks
  };

  // Strict load: every tensor of the network present under its name with
  // exactly its shape, and no other name. Values are widened to 32-bit floats
  // and batch normalisation is folded into the layers it follows. Throws
  // std::runtime_error naming the missing, extra or misshapen tensors.
  explicit Cnn10(const Tensores& tensores, DimsCnn10 dims = {});

  // The tensors the network holds, in a fixed order, with their shapes.
  static std::vector<std::pair<std::string, std::vector<int64_t>>> tensores_esperados(const DimsCnn10& dims);

  // B windows of L samples each (row-major B x L) -> B x clases scores in
  // (0, 1). The work is shared out among `hilos` threads (0: as many as the
  // worker pool's default). L must exceed n_fft / 2.
  // Runs on the kernel set of nucleos_habla() at the time of the call.
  //
  // A window that starts paso_ventanas samples after the one before it in
  // the batch, with the very same samples where the two overlap (the speech
  // steps' windows), is "linked" to it. Linked windows go through the first
  // three blocks over the stretch of audio they share: each block runs once
  // over it (in the first block all the windows share it; in the later ones,
  // where a step is no longer a whole number of the pooled rows, the windows
  // two or four steps apart), and each window computes by itself only the
  // rows near its ends, where its own padding makes it differ from the
  // stretch. The batch's runs (windows 0-15, 16-31, ...) are computed apart,
  // each run's stretch beginning where the run before it left off. With a
  // Reserva, a call whose first window is linked to the last window of the
  // call before goes on with that call's stretches in the same way. A
  // window's scores are those of the window alone to float rounding. A window
  // linked to no neighbour is computed alone, exactly as in a batch of one.
  // Either way a row's scores depend only on the batch's windows, its place
  // among them and (through a Reserva) the call before's last window, never
  // on the number of threads.
  std::vector<float> operator()(const float* wav, int64_t B, int64_t L, unsigned hilos = 0,
                                Reserva* reserva = nullptr) const;

  const DimsCnn10& dims() const { return d_; }
  // True when the stored transform kernels are a window times the Fourier
  // basis, so the spectrum is taken with an FFT instead of the kernels'
  // products (the same values, to float precision).
  bool espectro_por_fft() const { return !ventana_.empty(); }

 private:
  struct Franja;
  void espectro_mel(const float* x, int64_t T, Buffers& z, std::vector<float>& out, const NucleosHabla& k) const;
  void frente(const float* wav, int64_t L, Buffers& b, const NucleosHabla& k) const;
  void dos_convs(int bloque, const float* x, int64_t G, int64_t T, int64_t F, float* out, Buffers& z,
                 const NucleosHabla& k) const;
  static void trazar(Franja& fr, int64_t Tu, int64_t cubierto);
  void mapas_franjas(int bloque, const std::vector<Franja*>& frs, std::vector<float>& salida, Buffers& z,
                     const NucleosHabla& k) const;
  static void promediar_franjas(const std::vector<Franja*>& frs, int64_t C);
  void dos_bloques_sola(const float* wav, int64_t L, float* out, Buffers& z, const NucleosHabla& k) const;
  void ultimos_bloques(const float* segundos, float* terceros, const std::vector<char>& enlazada, int64_t b0,
                       int64_t b1, int64_t L, float* salida, Buffers& z, const NucleosHabla& k) const;

  DimsCnn10 d_;
  std::vector<float> ventana_;  // the analysis window when the FFT serves
  Empaquetada nucleos_;         // otherwise the kernels, n_fft x 2*bins
  Empaquetada melW_;            // bins x mels
  BNPlegada bn0_;
  Conv1Canal entrada_;          // conv_block1.conv1
  // conv_block1.conv2, then conv1 and conv2 of blocks 2 to 4; batch
  // normalisation folded in.
  std::array<Conv3x3, 7> convs_;
  Lineal fc1_, fc2_;
};

// The file's tensors under the network's names: every "backbone." removed,
// batch-normalisation counters dropped, the front end's long names shortened
// to "melW", "cr" and "ci". Later tensors replace earlier ones of the same name.
Tensores _nombres_red(const Tensores& archivo);

}  // namespace separacion
