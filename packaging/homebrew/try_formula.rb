# Runs pictitle.rb's install and test blocks without Homebrew, for machines
# that have none (such as the Debian CI): a few stand-ins for the formula
# language, the tarball unpacked by hand, and the build installed into a
# scratch prefix. It shows that the formula's steps build, install and pass
# their test from a release tarball, that its url names that tarball and
# that its livecheck finds the tarball's version in a listing; it prints the
# tarball's sha256 for the release. It is no replacement for `brew audit`
# and `brew test` on a Mac.
#
#   ruby packaging/homebrew/try_formula.rb pictitle-VERSION.tar.gz
require "digest"
require "fileutils"
require "open3"
require "pathname"
require "tmpdir"

abort "usage: ruby try_formula.rb TARBALL" unless ARGV.length == 1
tarball = File.expand_path(ARGV[0])

# The parts of Homebrew's formula language that pictitle.rb uses.
class Formula
  class << self
    attr_reader :test_block, :dependencies, :stable_url, :livecheck_regex

    %i[desc homepage sha256 license uses_from_macos head].each do |name|
      define_method(name) { |*_args, **_options| }
    end

    def url(address)
      @stable_url = address
    end

    # The livecheck block's url and regex.
    def livecheck(&block)
      formula = self
      recorder = Object.new
      recorder.define_singleton_method(:url) { |_address| }
      recorder.define_singleton_method(:regex) do |pattern|
        formula.instance_variable_set(:@livecheck_regex, pattern)
      end
      recorder.instance_eval(&block)
    end

    def depends_on(requirement)
      (@dependencies ||= []) << requirement
    end

    def fails_with(*_args, &_block); end

    def test(&block)
      @test_block = block
    end

    # A keg-only dependency, here the system's copy.
    def [](_name)
      Struct.new(:opt_prefix, :opt_lib).new(Pathname("/usr"), Pathname("/usr/lib"))
    end
  end

  attr_reader :prefix, :testpath

  def initialize(prefix, testpath)
    @prefix = Pathname(prefix)
    @testpath = Pathname(testpath)
  end

  def bin = prefix/"bin"
  def doc = prefix/"share/doc/pictitle"

  # The part of Homebrew's own list that matters here.
  def std_cmake_args
    ["-DCMAKE_INSTALL_PREFIX=#{prefix}", "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"]
  end

  def system(*args)
    Kernel.system(*args) || raise("failed: #{args.join(" ")}")
  end

  def shell_output(command, expected_status = 0)
    output, status = Open3.capture2(command)
    raise "#{command}: exit status #{status.exitstatus}, not #{expected_status}" \
      unless status.exitstatus == expected_status
    output
  end

  def assert_equal(expected, actual)
    raise "expected #{expected.inspect}, got #{actual.inspect}" unless expected == actual
  end

  def assert_match(pattern, actual)
    raise "expected #{actual.inspect} to match #{pattern.inspect}" unless pattern.match?(actual)
  end

  def cp(from, to) = FileUtils.cp(from, to)
end

def ENV.prepend_path(key, path)
  self[key] = [path.to_s, self[key]].compact.reject(&:empty?).join(File::PATH_SEPARATOR)
end

load File.join(__dir__, "pictitle.rb")

name = File.basename(tarball)
version = name[/\Apictitle-(.+)\.tar\.gz\z/, 1] || abort("#{name} is not pictitle-VERSION.tar.gz")
abort "the formula's url #{Pictitle.stable_url} is not for #{name}" \
  unless File.basename(Pictitle.stable_url) == name
listing = %(<a href="pictitle-0.0.9.tar.gz">old</a>\n<a href="#{name}">#{name}</a>)
found = listing.scan(Pictitle.livecheck_regex).flatten
abort "livecheck finds #{found.inspect} in a listing of #{name}" unless found.last == version

Dir.mktmpdir("pictitle-formula") do |scratch|
  Kernel.system("tar", "-xzf", tarball, "-C", scratch) || abort("cannot unpack #{tarball}")
  source = Dir[File.join(scratch, "pictitle-*")].first || abort("no pictitle-* in #{tarball}")
  formula = Pictitle.new(File.join(scratch, "prefix"), File.join(scratch, "test"))
  FileUtils.mkdir_p(formula.testpath)
  saved_home = ENV.fetch("HOME", nil)
  Dir.chdir(source) { formula.install }
  ENV["HOME"] = formula.testpath.to_s # as brew test does
  Dir.chdir(formula.testpath) { formula.instance_eval(&Pictitle.test_block) }
  ENV["HOME"] = saved_home
  puts formula.caveats
  puts "formula: installed from #{name}, and its test passed"
  puts "formula: for the release of #{name}: sha256 \"#{Digest::SHA256.file(tarball).hexdigest}\""
end
