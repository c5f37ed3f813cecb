declare module '*.css';
// Images: a hashed asset's address, or with ?inline a data: URL.
declare module '*.png' {
  const url: string;
  export default url;
}
declare module '*.png?inline' {
  const url: string;
  export default url;
}
