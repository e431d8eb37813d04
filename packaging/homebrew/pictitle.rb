# Homebrew formula for pictitle. Builds the release tarball that
# `cpack --config CPackSourceConfig.cmake` makes in a release build tree.
#
# What a release fills in (example.org and the zeros stand for them until
# then, and `brew audit` refuses them):
#   homepage  the project's page
#   url       where this release's tarball pictitle-VERSION.tar.gz is published
#   sha256    that tarball's checksum (`shasum -a 256 pictitle-VERSION.tar.gz`)
#   head      the public git repository, for `brew install --HEAD`
#   livecheck the page listing the release tarballs
class Pictitle < Formula
  desc "Rename an image to a descriptive name suggested by a vision model"
  homepage "https://example.org/pictitle"
  url "https://example.org/pictitle/releases/pictitle-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "MIT"
  head "https://example.org/pictitle.git", branch: "main"

  livecheck do
    url "https://example.org/pictitle/releases/"
    regex(/href=.*?pictitle[._-]v?(\d+(?:\.\d+)+)\.t/i)
  end

  depends_on "cmake" => :build
  depends_on "pkgconf" => :build
  depends_on "curl"
  depends_on "libyaml"
  depends_on "utf8proc"

  uses_from_macos "zlib"

  # The sources use std::expected (C++23): Apple clang 15 or GCC 12 on.
  fails_with :clang do
    build 1499
    cause "needs std::expected from C++23"
  end
  fails_with gcc: "11"

  def install
    # curl is keg-only: build and link against Homebrew's, which has HTTP/2.
    ENV.prepend_path "PKG_CONFIG_PATH", Formula["curl"].opt_lib/"pkgconfig"
    system "cmake", "-S", ".", "-B", "build",
                    "-DCMAKE_PREFIX_PATH=#{Formula["curl"].opt_prefix}",
                    *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  def caveats
    <<~EOS
      pictitle reads ~/.config/pictitle.yaml. To start from an example:
        mkdir -p ~/.config
        cp #{doc}/pictitle.yaml ~/.config/pictitle.yaml
        chmod 600 ~/.config/pictitle.yaml
      then put your API key in it (#{doc}/pictitle-local.yaml is for a
      model server on this machine).
    EOS
  end

  test do
    # The configuration is read before the argument: give it one (brew test
    # runs with HOME at testpath).
    (testpath/".config").mkpath
    cp doc/"pictitle.yaml", testpath/".config/pictitle.yaml"
    # --version names the program first; a run without an argument prints
    # the usage line and ends with exit status 1.
    assert_match(/\Apictitle /, shell_output("#{bin}/pictitle --version"))
    assert_equal "Usage: pictitle <image_filename>\n", shell_output("#{bin}/pictitle", 1)
  end
end
